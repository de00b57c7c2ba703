// page_budget.h: the bytes a page may write, which its gather step draws on
// as it decides what to show. A push of a few kilobytes can hold megabytes
// of text that escape to five times their size, so what a page costs is
// counted as the page will write it (escaped text and the markup around it),
// never by the bytes it read.
//
//   PageBudget budget(filePageBytes(bound));
//   for (const Row& row : rows) {
//       if (!budget.draw(kRowBytes + PageBudget::textCost(row.text))) break;   // the rest: a notice
//       ++shown;
//   }
#pragma once

#include <cstdint>
#include <string_view>

#include "templates/lib/escape.h"

namespace mk {

class PageBudget {
  public:
    explicit constexpr PageBudget(uint64_t bytes) : left_(bytes) {}

    // Takes `bytes` when they are left; otherwise takes nothing, and from
    // then on refuses every draw: a page shows the start of what it lists and
    // says where it stops, never a pick of the rows that happened to fit.
    constexpr bool draw(uint64_t bytes) {
        if (cut_ || bytes > left_) {
            cut_ = true;
            return false;
        }
        left_ -= bytes;
        return true;
    }

    // What `text` costs a page that writes it as text.
    static uint64_t textCost(std::string_view text) { return vimo::escapedSize(text); }

    constexpr uint64_t left() const { return left_; }
    // Whether a draw was refused: the page leaves something out.
    constexpr bool cut() const { return cut_; }

  private:
    uint64_t left_;
    bool cut_ = false;
};

}  // namespace mk
