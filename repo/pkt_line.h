// pkt_line.h: the pkt-line framing of the Git protocol's request bodies,
// followed as the bytes arrive, so that a body no git could have sent is
// refused as the client's error before the backend reads it.
//
// The same framing follows an answer of git's, to tell whether it is whole.
//
// A pkt-line on the wire:
//   SIZE  MEANING
//     4   the line's length in hexadecimal digits of either case, these
//         four included: 0004 to fff0 (65520, git's largest line)
//     n   the data, length - 4 bytes
// The lengths 0000, 0001 and 0002 are the flush, delimiter and
// response-end packets, which carry no data; 0003 and anything above
// fff0 are no line at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace mk {

class PktLineCheck {
  public:
    static constexpr size_t kLargestLine = 65520;

    // Which part of the body is pkt-lines.
    enum class Extent : uint8_t {
        Whole,       // all of it (upload-pack: wants, haves, commands)
        UntilFlush,  // up to the first flush (receive-pack: the ref
                     // commands, then a pack this does not read)
    };
    explicit PktLineCheck(Extent extent) : extent_(extent) {}

    // Takes the next bytes of the body; false once the bytes so far break
    // the framing (and from then on).
    bool feed(std::string_view bytes);
    // Whether the body may end here: not inside a line or its length.
    bool mayEnd() const { return !broken_ && (past_ || (headLen_ == 0 && dataLeft_ == 0)); }
    // Whether the bytes so far are whole lines, all of them read, and the
    // last of them a flush: how git ends an answer (a push's report).
    bool endsWithFlush() const { return !broken_ && !past_ && headLen_ == 0 && dataLeft_ == 0 && lastFlush_; }

  private:
    Extent extent_;
    bool broken_ = false;
    bool past_ = false;  // past the checked part
    size_t length_ = 0;   // of the line whose length is being read
    size_t headLen_ = 0;  // digits of it read so far
    size_t dataLeft_ = 0;
    bool lastFlush_ = false;  // the last whole line was a flush
};

// What receive-pack's report (a push's answer) says it refused, from the
// start of that answer as git sent it, its report in side-band channel 1
// or bare: the "unpack" line when it is not "unpack ok" (the pack was not
// taken: "unpack unable to create temporary object directory"), else each
// "ng REF REASON" line, joined by "; ". Empty when the report refused
// nothing, or when the bytes given hold no whole report line: what is read
// stops at the first bytes that are no pkt-line.
std::string pushReportRefusal(std::string_view answer);

// git's own words in a push's answer, from its start as git sent it: the
// text of side-band channels 2 and 3 (receive-pack's errors: "error: cannot
// lock ref 'refs/heads/main': is at ... but expected ...", "fatal: unable to
// write loose object file: No space left on device"), joined as sent.
std::string pushReportWords(std::string_view answer);

// The errno git's words for a refused push name, from the system's message
// git quotes: "No space left on device" ENOSPC, "Disk quota exceeded"
// EDQUOT, "Read-only file system" EROFS, "Permission denied" EACCES,
// "Operation not permitted" EPERM, "Input/output error" EIO. None when
// they quote none of these: the refusal is git's own (a hook, a rule).
std::optional<Error> pushRefusalErrno(std::string_view gitWords);

// The refs a refused push lost to another push that moved them first: when
// every "ng REF REASON" of `refusal` (pushReportRefusal) is git's ref lock
// lost ("failed to update ref", "failed to lock") and git's words name the
// lock ("cannot lock ref") and no errno (pushRefusalErrno), the REFs, in
// order; otherwise none. A pack not taken ("unpack ...") is never a race.
std::vector<std::string> refsLostToARace(std::string_view refusal, std::string_view gitWords);

}  // namespace mk
