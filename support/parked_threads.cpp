// Threads started ahead of need and parked until each is handed one task.
#include "support/parked_threads.h"

#include "support/fatal.h"
#include "support/os_error.h"

namespace support {

parked_threads::parked_threads(std::size_t n) : slots_(n) {
    for (slot & s : slots_) {
        s.owner = this;
    }
}

std::expected<std::unique_ptr<parked_threads>, std::string> parked_threads::start(std::size_t n, std::string_view name,
                                                                                  std::size_t stack_bytes) {
    std::unique_ptr<parked_threads> pool(new parked_threads(n));
    pool->name_ = std::string(name);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int failed = 0;
    if (stack_bytes > 0) {
        failed = pthread_attr_setstacksize(&attr, stack_bytes);
    }
    for (std::size_t k = 0; k < n && failed == 0; ++k) {
        slot & s  = pool->slots_[k];
        failed    = pthread_create(&s.thread, &attr, &park, &s);
        s.started = failed == 0;
    }
    pthread_attr_destroy(&attr);
    if (failed != 0) {
        return std::unexpected(os_error_message(failed));  // the destructor ends and joins the ones that started
    }
    // Each thread names itself (the OS's name and the one fatal() reports); waiting until all have parked makes the
    // names show as soon as start() returns (tools and tests look for them).
    {
        std::unique_lock hold(pool->lock_);
        pool->changed_.wait(hold, [&] { return pool->parked_ == n; });
    }
    return pool;
}

void * parked_threads::park(void * raw) noexcept {
    slot &           s    = *static_cast<slot *>(raw);
    parked_threads & pool = *s.owner;
    if (!pool.name_.empty()) {
        set_thread_name(pool.name_);
    }
    task_fn task     = nullptr;
    void *  argument = nullptr;
    {
        std::unique_lock hold(pool.lock_);
        ++pool.parked_;
        pool.changed_.notify_all();
        pool.changed_.wait(hold, [&] { return s.task != nullptr || pool.ending_; });
        task     = s.task;
        argument = s.argument;
    }
    if (task != nullptr) {
        task(argument);
    }
    return nullptr;
}

void * parked_threads::hand_over(task_fn task, void * argument) noexcept {
    if (task == nullptr) {
        return nullptr;
    }
    slot * given = nullptr;
    {
        const std::lock_guard hold(lock_);
        if (ending_ || handed_ == slots_.size()) {
            return nullptr;
        }
        given           = &slots_[handed_++];
        given->task     = task;
        given->argument = argument;
    }
    // Every parked thread wakes and looks at its own slot; hand-overs happen a few times per process.
    changed_.notify_all();
    return given;
}

void parked_threads::join(void * handle) noexcept {
    auto * s = static_cast<slot *>(handle);
    if (s == nullptr) {
        fatal("parked_threads::join: no handle");
    }
    {
        const std::lock_guard hold(s->owner->lock_);
        if (s->joined || s->task == nullptr) {
            fatal("parked_threads::join: the thread was joined already or never handed a task");
        }
        s->joined = true;  // claimed before the wait, so that two joins of one handle are caught
    }
    pthread_join(s->thread, nullptr);
}

bool parked_threads::running() const noexcept {
    const std::lock_guard hold(lock_);
    for (std::size_t k = 0; k < handed_; ++k) {
        if (!slots_[k].joined) {
            return true;
        }
    }
    return false;
}

void parked_threads::end_all() noexcept {
    {
        const std::lock_guard hold(lock_);
        ending_ = true;
    }
    changed_.notify_all();
    for (slot & s : slots_) {
        if (s.started && !s.joined) {
            s.joined = true;
            pthread_join(s.thread, nullptr);
        }
    }
}

parked_threads::~parked_threads() {
    end_all();
}

}  // namespace support
