// verify_gate.h: how many password-hash verifications may run at once for
// one user name.
//
// An Argon2id verification takes tens of milliseconds of a core and 19 MiB.
// Anybody may present any password for any user name, so without a bound a
// few clients naming one user could keep every worker hashing. Past the
// bound a caller waits its turn, first come first served: nobody is turned
// away, so the name's real owner always gets through, only later. Every
// wait has a deadline, past which the caller gets ETIMEDOUT.
//
//   VerifyGate::Turn turn = TRY(gate.enter(name, deadline));
//   ... verify ...    // the turn is given back when `turn` goes
//
// The state of a name exists only while somebody holds or waits for one of
// its turns, so the gate holds no more than the workers do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "support/error.h"

namespace mk {

class VerifyGate {
  public:
    explicit VerifyGate(size_t perName) : perName_(perName == 0 ? 1 : perName) {}
    VerifyGate(const VerifyGate&) = delete;
    VerifyGate& operator=(const VerifyGate&) = delete;

    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept : gate_(other.gate_), name_(std::move(other.name_)) { other.gate_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                release();
                gate_ = other.gate_;
                name_ = std::move(other.name_);
                other.gate_ = nullptr;
            }
            return *this;
        }
        ~Turn() { release(); }
        void release() {
            if (gate_ != nullptr) gate_->leave(name_);
            gate_ = nullptr;
        }

      private:
        friend class VerifyGate;
        Turn(VerifyGate* gate, std::string name) : gate_(gate), name_(std::move(name)) {}
        VerifyGate* gate_ = nullptr;
        std::string name_;
    };

    // A turn for `name`, waiting behind those who came first.
    Result<Turn> enter(std::string_view name, std::chrono::steady_clock::time_point deadline);

    // For tests: how many hold a turn of `name`, and how many wait.
    size_t running(std::string_view name);
    size_t waiting(std::string_view name);

  private:
    struct Waiter {
        bool granted = false;
    };
    struct NameState {
        size_t running = 0;
        std::list<Waiter*> queue;  // oldest first
    };

    void leave(const std::string& name);

    const size_t perName_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, NameState, std::less<>> names_;
};

}  // namespace mk
