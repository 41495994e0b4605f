#pragma once
// An unbounded channel with many senders and one receiver. The receiver
// learns that the channel closed once every sender is gone.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace capture::day {

template <typename T>
class Channel {
    struct Core {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> queue;
        size_t senders = 0;
        bool receiver = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Core> core) : core_(std::move(core)) { add(); }
        Sender(const Sender& o) : core_(o.core_) { add(); }
        Sender& operator=(const Sender& o) {
            if (this != &o) {
                drop();
                core_ = o.core_;
                add();
            }
            return *this;
        }
        ~Sender() { drop(); }
        // false when the receiver is gone; the value is then dropped.
        bool send(T value) const {
            std::lock_guard lock(core_->mutex);
            if (!core_->receiver) return false;
            core_->queue.push_back(std::move(value));
            core_->cv.notify_one();
            return true;
        }

    private:
        void add() {
            std::lock_guard lock(core_->mutex);
            ++core_->senders;
        }
        void drop() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            if (--core_->senders == 0) core_->cv.notify_all();
        }
        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Core> core) : core_(std::move(core)) {}
        Receiver(Receiver&&) noexcept = default;
        ~Receiver() {
            if (!core_) return;
            std::lock_guard lock(core_->mutex);
            core_->receiver = false;
            core_->queue.clear();
        }
        enum class Status { Got, Timeout, Closed };
        // Waits until the deadline for a value; Closed once no sender is left
        // and the queue is empty.
        Status receive_until(std::chrono::steady_clock::time_point deadline, std::optional<T>& out) {
            std::unique_lock lock(core_->mutex);
            core_->cv.wait_until(lock, deadline, [&] { return !core_->queue.empty() || core_->senders == 0; });
            if (!core_->queue.empty()) {
                out.emplace(std::move(core_->queue.front()));
                core_->queue.pop_front();
                return Status::Got;
            }
            return core_->senders == 0 ? Status::Closed : Status::Timeout;
        }

    private:
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> open() {
        auto core = std::make_shared<Core>();
        return {Sender(core), Receiver(core)};
    }
};

}  // namespace capture::day
