// url.cc: the basic URL parser's state machine, the builder it writes into,
// and the record it hands back.
//
// The URL text is assembled in place, in final order, in one byte list with a
// length per component (UrlBuilder), so the finished record is that list and
// a set of offsets into it. Components are filled mostly in order, so
// inserting into one rarely moves many bytes.
#include "support/url.h"

#include "support/memory.h"
#include "support/utf8.h"

#include <charconv>
#include <cstring>
#include <new>

#include "support/parse.h"

namespace mk {

namespace {

constexpr size_t idx(UrlComponent c) { return static_cast<size_t>(c); }

// ---------------------------------------------------------------------------
// Percent-encode sets, one bit per byte. Every byte above 0x7E is in every set.

struct ByteSet {
    uint64_t bits[4] = {};
    constexpr void add(uint8_t b) { bits[b >> 6] |= uint64_t{1} << (b & 63); }
    constexpr bool has(uint8_t b) const { return (bits[b >> 6] >> (b & 63)) & 1; }
};

constexpr ByteSet makeSet(std::string_view extra, const ByteSet* from = nullptr) {
    ByteSet s;
    if (from) s = *from;
    else {
        for (int b = 0; b <= 0x1F; ++b) s.add(static_cast<uint8_t>(b));
        for (int b = 0x7F; b <= 0xFF; ++b) s.add(static_cast<uint8_t>(b));
    }
    for (char ch : extra) s.add(static_cast<uint8_t>(ch));
    return s;
}

constexpr ByteSet kC0ControlSet = makeSet("");
constexpr ByteSet kFragmentSet = makeSet(" \"<>`", &kC0ControlSet);
constexpr ByteSet kQuerySet = makeSet(" \"#<>", &kC0ControlSet);
constexpr ByteSet kSpecialQuerySet = makeSet("'", &kQuerySet);
constexpr ByteSet kPathSet = makeSet("?^`{}", &kQuerySet);
constexpr ByteSet kUserinfoSet = makeSet("/:;=@[\\]|", &kPathSet);

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Appends one code point, percent-encoded when its first byte is in `set`.
void appendEncoded(std::pmr::string& out, std::string_view cp, const ByteSet& set) {
    if (!set.has(static_cast<uint8_t>(cp[0]))) {
        out.append(cp);
        return;
    }
    for (char ch : cp) {
        uint8_t b = static_cast<uint8_t>(ch);
        out.push_back('%');
        out.push_back(kHexUpper[b >> 4]);
        out.push_back(kHexUpper[b & 15]);
    }
}

// The length of the UTF-8 sequence that starts with `lead` (the text is
// already known to be valid).
size_t codePointLength(uint8_t lead) {
    if (lead < 0x80) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}


bool isAsciiAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiDigit(int c) { return c >= '0' && c <= '9'; }
char toLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool isWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool isNormalizedWindowsDriveLetter(std::string_view s) {
    return s.size() == 2 && isAsciiAlpha(s[0]) && s[1] == ':';
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toLowerAscii(a[i]) != toLowerAscii(b[i])) return false;
    return true;
}

bool isSingleDot(std::string_view s) { return s == "." || equalsIgnoreCase(s, "%2e"); }
bool isDoubleDot(std::string_view s) {
    return s == ".." || equalsIgnoreCase(s, ".%2e") || equalsIgnoreCase(s, "%2e.") ||
           equalsIgnoreCase(s, "%2e%2e");
}

std::optional<uint16_t> defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Control bytes and space that are trimmed from both ends of the input.
bool isC0ControlOrSpace(char c) { return static_cast<uint8_t>(c) <= 0x20; }

// ---------------------------------------------------------------------------
// One run of the state machine.

enum State : uint8_t {
    kSchemeStart,
    kScheme,
    kNoScheme,
    kSpecialRelativeOrAuthority,
    kPathOrAuthority,
    kRelative,
    kRelativeSlash,
    kSpecialAuthoritySlashes,
    kSpecialAuthorityIgnoreSlashes,
    kAuthority,
    kHost,
    kHostname,
    kPort,
    kFile,
    kFileSlash,
    kFileHost,
    kPathStart,
    kPath,
    kOpaquePath,
    kQuery,
    kFragment,
};

constexpr int kEof = -1;

class Parser {
  public:
    Parser(std::pmr::memory_resource* mem, const Url* base)
        : mem_(mem), base_(base), input_(mem), buffer_(mem), b_(mem), scratch_(mem) {}

    Status run(std::string_view raw);
    Result<Url> finish();

  private:
    Status step();

    // The pointer walks code points; -1 is the standard's "before the start".
    void back() {
        if (ptr_ <= 0) {
            ptr_ = -1;
            return;
        }
        --ptr_;
        while (ptr_ > 0 && (static_cast<uint8_t>(input_[ptr_]) & 0xC0) == 0x80) --ptr_;
    }
    void advance() {
        if (ptr_ < 0) ptr_ = 0;
        else if (static_cast<size_t>(ptr_) < input_.size())
            ptr_ += codePointLength(static_cast<uint8_t>(input_[ptr_]));
    }
    // The text after the current code point.
    std::string_view remaining() const {
        size_t next = static_cast<size_t>(ptr_) + cp_.size();
        return std::string_view(input_).substr(std::min(next, input_.size()));
    }
    // The text from the current code point on.
    std::string_view fromPointer() const {
        return std::string_view(input_).substr(std::min(static_cast<size_t>(ptr_), input_.size()));
    }

    bool special() const { return isSpecialScheme(b_.component(UrlComponent::scheme)); }
    bool schemeIs(std::string_view s) const { return b_.component(UrlComponent::scheme) == s; }
    std::string_view baseScheme() const { return urlScheme(*base_); }

    Status setScheme(std::string_view s) {
        TRY(b_.setComponent(UrlComponent::scheme, s));
        return b_.setComponent(UrlComponent::schemeColon, ":");
    }
    void setEmptyHost() {
        b_.clearComponent(UrlComponent::hostname);
        hostKind_ = kHostText;
    }
    Status setParsedHost(std::string_view text, bool isNotSpecial, bool isFileHost);

    Status copyBaseCredentials() {
        TRY(b_.setComponent(UrlComponent::username, base_->username()));
        return b_.setComponent(UrlComponent::password, base_->password());
    }
    Status copyBaseHost() {
        TRY(b_.setComponent(UrlComponent::hostname, base_->hostname()));
        hostKind_ = base_->hostKind;
        return Status();
    }
    Status copyBasePort() { return b_.setComponent(UrlComponent::port, base_->port()); }
    Status copyBasePath() {
        TRY(b_.setComponent(UrlComponent::path, base_->pathname()));
        opaquePath_ = base_->hasOpaquePath != 0;
        return Status();
    }
    Status copyBaseQuery() {
        std::string_view q = base_->search();
        return b_.setComponent(UrlComponent::query, q.empty() ? q : q.substr(1));
    }
    Status enterQuery() {
        b_.clearComponent(UrlComponent::query);
        TRY(b_.setComponent(UrlComponent::queryPrefix, "?"));
        state_ = kQuery;
        return Status();
    }
    Status enterFragment() {
        b_.clearComponent(UrlComponent::fragment);
        TRY(b_.setComponent(UrlComponent::fragmentPrefix, "#"));
        state_ = kFragment;
        return Status();
    }
    Status appendSegment(std::string_view segment) {
        TRY(b_.appendToComponent(UrlComponent::path, "/"));
        return b_.appendToComponent(UrlComponent::path, segment);
    }
    Status appendEncodedTo(UrlComponent comp, const ByteSet& set) {
        scratch_.clear();
        appendEncoded(scratch_, cp_, set);
        return b_.appendToComponent(comp, scratch_);
    }

    std::pmr::memory_resource* mem_;
    const Url* base_;
    std::pmr::string input_;
    std::pmr::string buffer_;
    UrlBuilder b_;
    std::pmr::string scratch_;  // one encoded code point
    State state_ = kSchemeStart;
    ptrdiff_t ptr_ = 0;
    int c_ = kEof;          // the current code point's first byte, or kEof
    std::string_view cp_;   // the current code point's bytes
    bool atSignSeen_ = false;
    bool passwordTokenSeen_ = false;
    bool insideBrackets_ = false;
    uint8_t hostKind_ = kHostNone;
    bool opaquePath_ = false;
};

Status Parser::setParsedHost(std::string_view text, bool isNotSpecial, bool isFileHost) {
    HostValue host = TRY(parseHost(mem_, text, isNotSpecial));
    if (isFileHost && host.kind == kHostText && host.text == "localhost") host.text.clear();
    b_.clearComponent(UrlComponent::hostname);
    TRY(serializeHost(b_, host));
    hostKind_ = host.kind;
    return Status();
}

Status Parser::run(std::string_view raw) {
    size_t first = 0, last = raw.size();
    while (first < last && isC0ControlOrSpace(raw[first])) ++first;
    while (last > first && isC0ControlOrSpace(raw[last - 1])) --last;
    input_.reserve(last - first);
    for (size_t i = first; i < last; ++i) {
        char ch = raw[i];
        if (ch == '\t' || ch == '\n' || ch == '\r') continue;
        input_.push_back(ch);
    }
    for (;;) {
        size_t at = static_cast<size_t>(ptr_);
        if (ptr_ < 0 || at >= input_.size()) {
            c_ = kEof;
            cp_ = {};
        } else {
            uint8_t lead = static_cast<uint8_t>(input_[at]);
            c_ = lead;
            cp_ = std::string_view(input_).substr(at, codePointLength(lead));
        }
        TRY(step());
        if (ptr_ >= 0 && static_cast<size_t>(ptr_) >= input_.size()) break;
        advance();
    }
    return Status();
}

Status Parser::step() {
    const int c = c_;
    switch (state_) {
    case kSchemeStart:
        if (isAsciiAlpha(c)) {
            buffer_.push_back(toLowerAscii(static_cast<char>(c)));
            state_ = kScheme;
        } else {
            state_ = kNoScheme;
            back();
        }
        return Status();

    case kScheme:
        if (isAsciiAlpha(c) || isAsciiDigit(c) || c == '+' || c == '-' || c == '.') {
            buffer_.push_back(toLowerAscii(static_cast<char>(c)));
        } else if (c == ':') {
            TRY(setScheme(buffer_));
            buffer_.clear();
            if (schemeIs("file")) {
                state_ = kFile;
            } else if (special() && base_ && baseScheme() == b_.component(UrlComponent::scheme)) {
                state_ = kSpecialRelativeOrAuthority;
            } else if (special()) {
                state_ = kSpecialAuthoritySlashes;
            } else if (remaining().starts_with('/')) {
                state_ = kPathOrAuthority;
                advance();
            } else {
                b_.clearComponent(UrlComponent::path);
                opaquePath_ = true;
                state_ = kOpaquePath;
            }
        } else {
            buffer_.clear();
            state_ = kNoScheme;
            ptr_ = -1;
        }
        return Status();

    case kNoScheme:
        if (!base_ || (base_->hasOpaquePath && c != '#')) return Error::InvalidURL;
        if (base_->hasOpaquePath) {
            TRY(setScheme(baseScheme()));
            TRY(copyBaseHost());
            TRY(copyBasePath());
            TRY(copyBaseQuery());
            return enterFragment();
        }
        state_ = baseScheme() == "file" ? kFile : kRelative;
        back();
        return Status();

    case kSpecialRelativeOrAuthority:
        if (c == '/' && remaining().starts_with('/')) {
            state_ = kSpecialAuthorityIgnoreSlashes;
            advance();
        } else {
            state_ = kRelative;
            back();
        }
        return Status();

    case kPathOrAuthority:
        if (c == '/') {
            state_ = kAuthority;
        } else {
            state_ = kPath;
            back();
        }
        return Status();

    case kRelative:
        TRY(setScheme(baseScheme()));
        if (c == '/' || (c == '\\' && special())) {
            state_ = kRelativeSlash;
            return Status();
        }
        TRY(copyBaseCredentials());
        TRY(copyBaseHost());
        TRY(copyBasePort());
        TRY(copyBasePath());
        TRY(copyBaseQuery());
        if (c == '?') return enterQuery();
        if (c == '#') return enterFragment();
        if (c != kEof) {
            b_.clearComponent(UrlComponent::query);
            TRY(b_.shortenPath(opaquePath_));
            state_ = kPath;
            back();
        }
        return Status();

    case kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
            state_ = kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
            state_ = kAuthority;
        } else {
            TRY(copyBaseCredentials());
            TRY(copyBaseHost());
            TRY(copyBasePort());
            state_ = kPath;
            back();
        }
        return Status();

    case kSpecialAuthoritySlashes:
        if (c == '/' && remaining().starts_with('/')) {
            state_ = kSpecialAuthorityIgnoreSlashes;
            advance();
        } else {
            state_ = kSpecialAuthorityIgnoreSlashes;
            back();
        }
        return Status();

    case kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
            state_ = kAuthority;
            back();
        }
        return Status();

    case kAuthority:
        if (c == '@') {
            if (atSignSeen_) buffer_.insert(0, "%40");
            atSignSeen_ = true;
            std::string_view buf = buffer_;
            for (size_t i = 0; i < buf.size();) {
                std::string_view cp = buf.substr(i, codePointLength(static_cast<uint8_t>(buf[i])));
                i += cp.size();
                if (cp == ":" && !passwordTokenSeen_) {
                    passwordTokenSeen_ = true;
                    continue;
                }
                TRY(b_.appendUserinfoEncoded(
                    passwordTokenSeen_ ? UrlComponent::password : UrlComponent::username, cp));
            }
            buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
            if (atSignSeen_ && buffer_.empty()) return Error::InvalidURL;
            // The buffer is exactly the text just before c: go back over it
            // and over one more code point, so the host state starts on it.
            ptr_ -= static_cast<ptrdiff_t>(buffer_.size());
            back();
            buffer_.clear();
            state_ = kHost;
        } else {
            buffer_.append(cp_);
        }
        return Status();

    case kHost:
    case kHostname:
        if (c == ':' && !insideBrackets_) {
            if (buffer_.empty()) return Error::InvalidURL;
            TRY(setParsedHost(buffer_, !special(), false));
            insideBrackets_ = false;
            buffer_.clear();
            state_ = kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
            back();
            if (special() && buffer_.empty()) return Error::InvalidURL;
            TRY(setParsedHost(buffer_, !special(), false));
            buffer_.clear();
            state_ = kPathStart;
        } else {
            if (c == '[') insideBrackets_ = true;
            if (c == ']') insideBrackets_ = false;
            buffer_.append(cp_);
        }
        return Status();

    case kPort:
        if (isAsciiDigit(c)) {
            buffer_.push_back(static_cast<char>(c));
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (c == '\\' && special())) {
            if (!buffer_.empty()) {
                Result<uint16_t> port = parseDigitsU16(buffer_);
                if (!port) return Error::InvalidURL;
                if (defaultPort(b_.component(UrlComponent::scheme)) == *port) {
                    b_.clearComponent(UrlComponent::port);
                } else {
                    char digits[8];
                    auto r = std::to_chars(digits, digits + sizeof digits, *port);
                    TRY(b_.setComponent(UrlComponent::port, std::string_view(digits, r.ptr - digits)));
                }
                buffer_.clear();
            }
            state_ = kPathStart;
            back();
        } else {
            return Error::InvalidURL;
        }
        return Status();

    case kFile:
        TRY(setScheme("file"));
        setEmptyHost();
        if (c == '/' || c == '\\') {
            state_ = kFileSlash;
        } else if (base_ && baseScheme() == "file") {
            TRY(copyBaseHost());
            TRY(copyBasePath());
            TRY(copyBaseQuery());
            if (c == '?') return enterQuery();
            if (c == '#') return enterFragment();
            if (c != kEof) {
                b_.clearComponent(UrlComponent::query);
                if (!startsWithWindowsDriveLetter(fromPointer())) TRY(b_.shortenPath(opaquePath_));
                else b_.clearComponent(UrlComponent::path);
                state_ = kPath;
                back();
            }
        } else {
            state_ = kPath;
            back();
        }
        return Status();

    case kFileSlash:
        if (c == '/' || c == '\\') {
            state_ = kFileHost;
            return Status();
        }
        if (base_ && baseScheme() == "file") {
            TRY(copyBaseHost());
            std::string_view first = firstPathSegment(base_->pathname());
            if (!startsWithWindowsDriveLetter(fromPointer()) && isNormalizedWindowsDriveLetter(first))
                TRY(appendSegment(first));
        }
        state_ = kPath;
        back();
        return Status();

    case kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            back();
            if (isWindowsDriveLetter(buffer_)) {
                // Not a host but the path's first segment: the path state
                // carries on with the buffer as it is.
                state_ = kPath;
            } else if (buffer_.empty()) {
                setEmptyHost();
                state_ = kPathStart;
            } else {
                TRY(setParsedHost(buffer_, false, true));
                buffer_.clear();
                state_ = kPathStart;
            }
        } else {
            buffer_.append(cp_);
        }
        return Status();

    case kPathStart:
        if (special()) {
            state_ = kPath;
            if (c != '/' && c != '\\') back();
        } else if (c == '?') {
            return enterQuery();
        } else if (c == '#') {
            return enterFragment();
        } else if (c != kEof) {
            state_ = kPath;
            if (c != '/') back();
        }
        return Status();

    case kPath: {
        bool slash = c == '/' || (c == '\\' && special());
        if (c == kEof || slash || c == '?' || c == '#') {
            if (isDoubleDot(buffer_)) {
                TRY(b_.shortenPath(opaquePath_));
                if (!slash) TRY(appendSegment(""));
            } else if (isSingleDot(buffer_)) {
                if (!slash) TRY(appendSegment(""));
            } else {
                if (schemeIs("file") && b_.length(UrlComponent::path) == 0 &&
                    isWindowsDriveLetter(buffer_))
                    buffer_[1] = ':';
                TRY(appendSegment(buffer_));
            }
            buffer_.clear();
            if (c == '?') return enterQuery();
            if (c == '#') return enterFragment();
        } else {
            appendEncoded(buffer_, cp_, kPathSet);
        }
        return Status();
    }

    case kOpaquePath:
        if (c == '?') return enterQuery();
        if (c == '#') return enterFragment();
        if (c == ' ') {
            std::string_view rest = remaining();
            bool beforeSign = rest.starts_with('?') || rest.starts_with('#');
            return b_.appendToComponent(UrlComponent::path, beforeSign ? "%20" : " ");
        }
        if (c != kEof) return appendEncodedTo(UrlComponent::path, kC0ControlSet);
        return Status();

    case kQuery:
        // Encoding works one code point at a time, so each is written as it
        // comes rather than collected first.
        if (c == '#') return enterFragment();
        if (c != kEof) return appendEncodedTo(UrlComponent::query, special() ? kSpecialQuerySet : kQuerySet);
        return Status();

    case kFragment:
        if (c != kEof) return appendEncodedTo(UrlComponent::fragment, kFragmentSet);
        return Status();
    }
    return Status();
}

Result<Url> Parser::finish() {
    using C = UrlComponent;
    if (hostKind_ != kHostNone) TRY(b_.setComponent(C::slashes, "//"));
    if (b_.length(C::password) != 0) TRY(b_.setComponent(C::passwordColon, ":"));
    if (b_.length(C::username) != 0 || b_.length(C::password) != 0) TRY(b_.setComponent(C::atSign, "@"));
    if (b_.length(C::port) != 0) TRY(b_.setComponent(C::portColon, ":"));
    if (b_.length(C::query) != 0) TRY(b_.setComponent(C::queryPrefix, "?"));
    if (b_.length(C::fragment) != 0) TRY(b_.setComponent(C::fragmentPrefix, "#"));
    // A path starting "//" without a host would read back as a host: "/."
    // in front keeps it a path.
    size_t dotPrefix = 0;
    if (hostKind_ == kHostNone && b_.component(C::path).starts_with("//")) {
        TRY(b_.replacePathRange(0, 0, "/."));
        dotPrefix = 2;
    }

    auto span = [&](C c) { return UrlSpan{b_.offset(c), b_.length(c)}; };
    UrlSpan protocol{0, b_.length(C::scheme) + b_.length(C::schemeColon)};
    UrlSpan username = span(C::username), password = span(C::password);
    UrlSpan hostname = span(C::hostname), port = span(C::port), path = span(C::path);
    UrlSpan host = hostname;
    if (port.len != 0) host.len += 1 + port.len;
    path.start += dotPrefix;
    path.len -= dotPrefix;
    UrlSpan search{b_.offset(C::queryPrefix), 0};
    if (b_.length(C::query) != 0) search.len = 1 + b_.length(C::query);
    UrlSpan hash{b_.offset(C::fragmentPrefix), 0};
    if (b_.length(C::fragment) != 0) hash.len = 1 + b_.length(C::fragment);
    // Built around the released list (every span is taken before), so href
    // keeps the caller's resource: assigning a string of another resource
    // would copy it into the default one.
    Url url{
        .href = b_.release(),
        .protocolSpan = protocol,
        .usernameSpan = username,
        .passwordSpan = password,
        .hostnameSpan = hostname,
        .portSpan = port,
        .hostSpan = host,
        .pathnameSpan = path,
        .searchSpan = search,
        .hashSpan = hash,
        .hostKind = hostKind_,
        .hasOpaquePath = static_cast<uint8_t>(opaquePath_ ? 1 : 0),
    };
    url.href.shrink_to_fit();
    return url;
}

}  // namespace

// ---------------------------------------------------------------------------
// UrlBuilder

size_t UrlBuilder::offset(UrlComponent c) const {
    size_t off = 0;
    for (size_t i = 0; i < idx(c); ++i) off += lens_[i];
    return off;
}

std::string_view UrlBuilder::component(UrlComponent c) const {
    return std::string_view(bytes_).substr(offset(c), lens_[idx(c)]);
}

Status UrlBuilder::replaceRange(UrlComponent c, size_t off, size_t removeLen, std::string_view bytes) {
    MK_ASSERT(off + removeLen <= lens_[idx(c)]);
    TRY(catchOutOfMemory([&] { bytes_.replace(offset(c) + off, removeLen, bytes); }));
    lens_[idx(c)] = lens_[idx(c)] - removeLen + bytes.size();
    return Status();
}

Status UrlBuilder::setComponent(UrlComponent c, std::string_view bytes) {
    return replaceRange(c, 0, lens_[idx(c)], bytes);
}

Status UrlBuilder::appendToComponent(UrlComponent c, std::string_view bytes) {
    return replaceRange(c, lens_[idx(c)], 0, bytes);
}

Status UrlBuilder::appendHexByte(UrlComponent c, uint8_t byte) {
    char hex[2] = {kHexUpper[byte >> 4], kHexUpper[byte & 15]};
    return appendToComponent(c, std::string_view(hex, 2));
}

Status UrlBuilder::appendUserinfoEncoded(UrlComponent c, std::string_view codePoint) {
    if (codePoint.empty()) return Status();
    if (!kUserinfoSet.has(static_cast<uint8_t>(codePoint[0]))) return appendToComponent(c, codePoint);
    for (char ch : codePoint) {
        TRY(appendToComponent(c, "%"));
        TRY(appendHexByte(c, static_cast<uint8_t>(ch)));
    }
    return Status();
}

void UrlBuilder::clearComponent(UrlComponent c) {
    bytes_.erase(offset(c), lens_[idx(c)]);
    lens_[idx(c)] = 0;
}

Status UrlBuilder::replacePathRange(size_t off, size_t removeLen, std::string_view bytes) {
    return replaceRange(UrlComponent::path, off, removeLen, bytes);
}

Status UrlBuilder::shortenPath(bool hasOpaquePath) {
    MK_ASSERT(!hasOpaquePath);
    std::string_view path = component(UrlComponent::path);
    size_t lastSlash = path.rfind('/');
    if (lastSlash == std::string_view::npos) return Status();
    if (component(UrlComponent::scheme) == "file" && lastSlash == 0 &&
        isNormalizedWindowsDriveLetter(path.substr(1)))
        return Status();
    return replacePathRange(lastSlash, path.size() - lastSlash, {});
}

std::pmr::string UrlBuilder::release() {
    std::pmr::string out = std::move(bytes_);
    bytes_ = std::pmr::string(out.get_allocator());
    lens_ = {};
    return out;
}

// ---------------------------------------------------------------------------
// Public functions

const Url& fileBaseUrl() {
    static const Url base = [] {
        Url u;
        u.href = "file:///";
        u.protocolSpan = {0, 5};
        u.hostnameSpan = u.portSpan = u.hostSpan = {7, 0};
        u.usernameSpan = u.passwordSpan = {7, 0};
        u.pathnameSpan = {7, 1};
        u.searchSpan = u.hashSpan = {8, 0};
        return u;
    }();
    return base;
}

Result<Url> parseUrl(std::pmr::memory_resource* mem, std::string_view input, const Url* base) {
    if (!isValidUtf8(input)) return Error::InvalidURL;
    return catchOutOfMemory([&]() -> Result<Url> {
        Parser parser(mem, base);
        TRY(parser.run(input));
        return parser.finish();
    });
}

std::optional<uint16_t> urlPort(const Url& url) {
    if (!url.port().empty()) {
        Result<uint16_t> p = parseDigitsU16(url.port());
        MK_ASSERT(p.ok());
        return *p;
    }
    return defaultPort(urlScheme(url));
}

std::string_view urlScheme(const Url& url) {
    std::string_view p = url.protocol();
    MK_ASSERT(!p.empty() && p.back() == ':');
    return p.substr(0, p.size() - 1);
}

bool isSpecialScheme(std::string_view s) {
    return s == "ftp" || s == "file" || s == "http" || s == "https" || s == "ws" || s == "wss";
}

std::string_view firstPathSegment(std::string_view path) {
    size_t slash = path.find('/');
    if (slash == std::string_view::npos) return {};
    std::string_view rest = path.substr(slash + 1);
    return rest.substr(0, rest.find('/'));
}

bool startsWithWindowsDriveLetter(std::string_view s) {
    if (s.size() < 2 || !isWindowsDriveLetter(s.substr(0, 2))) return false;
    if (s.size() == 2) return true;
    char third = s[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

}  // namespace mk
