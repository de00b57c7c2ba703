// blob3.h: the context of the blob page (templates/src/blob3.vimo), one
// file of a repository at a revision with numbered lines. blobPageContext
// (pages/blob_data.h) fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "storage/records.h"
#include "templates/context/repo_page.h"

namespace mk {

struct Blob3Line {
    uint32_t number = 0;       // from 1
    std::string_view content;  // the line without its "\n", into blob_content
};

// The lines of a blob, made one at a time as the page walks them, so that a
// file of millions of lines costs no list: each line is found from the end
// of the one before. `count` must be the number that walk yields (see
// blobLineCount in pages/blob_data.h); the walk stops there. When `passed`
// is set it is told, every kReleaseStep bytes or so, the part of `content`
// no line will read again (a mapped file lets those pages go).
class Blob3Lines {
  public:
    using Passed = void (*)(std::string_view passed);
    static constexpr size_t kReleaseStep = size_t(8) << 20;

    struct Sentinel {};
    class Iterator {
      public:
        using value_type = Blob3Line;
        using difference_type = std::ptrdiff_t;
        using iterator_concept = std::input_iterator_tag;

        Iterator() = default;
        explicit Iterator(const Blob3Lines* lines) : lines_(lines) { ++*this; }
        const Blob3Line& operator*() const { return line_; }
        const Blob3Line* operator->() const { return &line_; }
        Iterator& operator++() {
            if (lines_ == nullptr) return *this;
            if (line_.number >= lines_->count_) {
                done_ = true;
                return *this;
            }
            const std::string_view content = lines_->content_;
            const char* nl = static_cast<const char*>(
                std::memchr(content.data() + at_, '\n', content.size() - at_));
            const size_t end = nl != nullptr ? static_cast<size_t>(nl - content.data()) : content.size();
            line_ = Blob3Line{line_.number + 1, content.substr(at_, end - at_)};
            if (lines_->passed_ != nullptr && at_ - released_ >= kReleaseStep) {
                lines_->passed_(content.substr(0, at_));
                released_ = at_;
            }
            at_ = end + 1;
            return *this;
        }
        void operator++(int) { ++*this; }
        bool operator==(Sentinel) const { return lines_ == nullptr || done_; }

      private:
        const Blob3Lines* lines_ = nullptr;
        Blob3Line line_;
        size_t at_ = 0;
        size_t released_ = 0;
        bool done_ = false;
    };

    Blob3Lines() = default;
    Blob3Lines(std::string_view content, uint32_t count, Passed passed = nullptr)
        : content_(content), count_(count), passed_(passed) {}
    Iterator begin() const { return Iterator(this); }
    Sentinel end() const { return {}; }
    uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

  private:
    std::string_view content_;
    uint32_t count_ = 0;
    Passed passed_ = nullptr;
};

struct Blob3Context : FilePageContext {
    std::string_view filelanguage;  // "" when no rule names one
    Blob3Lines lines;
    std::string_view blob_content;
    // The file is past the shown bound (pages/file_page.h): `lines` and
    // `blob_content` are empty, `blob_size` is the file's length, and the
    // page links the plain file instead of its lines.
    bool too_large = false;
    uint64_t blob_size = 0;
};

}  // namespace mk
