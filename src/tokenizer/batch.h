#pragma once
// Running one function over every text of a batch on native threads.
//
// map_batch(texts, threads, one) gives one(texts[i]) for each i, in the texts' order,
// exactly as a loop in the calling thread would. `one` is called concurrently for
// distinct texts, so it must only read shared state; a tokenizer's const calls qualify.
// Per-call options travel inside `one` (a lambda that captures them).
//
// With `threads` of 1 (or a batch of one text) everything runs in the calling thread.
// Otherwise the calling thread works alongside at most threads - 1 more, never more
// threads than texts nor than kThreadsPerCore per core this process may use (more only
// take turns on the same cores, and each costs a start). The texts are handed out one at a time from a shared counter,
// longest first, so a thread that draws one huge text does not hold back the rest: the
// others keep drawing the small ones. A thread that cannot be started only means fewer
// workers.
//
// map_batch_then(texts, threads, one, take) does the same work, but hands the results
// to `take` in the calling thread as they come in, so that the caller can turn them
// into something else (a Python list) while the other threads go on.
//
// The first exception a call throws stops the hand-out; calls already running finish,
// every thread is joined, and that exception is rethrown in the caller. No frame here
// is noexcept or swallows what it catches: the calling thread may be ended by forced
// unwinding (pthread_exit, which the interpreter calls when a thread asks for its lock
// back while it shuts down, from `take` below), and that unwinding stops the hand-out,
// joins the other threads and goes on up. The other threads never call back into the
// caller's code other than `one`.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vellum {

inline constexpr std::size_t kThreadsPerCore = 2;

// The cores this process may run on: its CPU affinity where the system tells it,
// otherwise the hardware's thread count; at least 1.
std::size_t available_cores() noexcept;

// Calls work(order[k]) for every k, drawing k from a shared counter on up to `threads`
// threads (the calling one included), with the error rule above. The calling thread
// also calls between() before each k it draws; an exception from it counts as one
// from work.
// The number of threads a batch of `count` texts runs on when `threads` are asked for.
inline std::size_t batch_thread_count(std::size_t threads, std::size_t count) noexcept {
    const std::size_t ceiling = std::max<std::size_t>(1, std::min(count, kThreadsPerCore * available_cores()));
    return std::clamp<std::size_t>(threads, 1, ceiling);
}

namespace batch_detail {

// The threads started for one batch. Going out of scope, on any path (a forced unwind
// included), stops the hand-out and joins them, so no thread outlives the state it
// works on.
class Helpers {
public:
    explicit Helpers(std::atomic<bool>& stop) : stop_(stop) {}
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() {
        if (threads_.empty()) return;
        stop_.store(true, std::memory_order_relaxed);
        join();
    }

    template <class Drain>
    void start(std::size_t count, Drain& drain) {
        try {
            threads_.reserve(count);
            while (threads_.size() < count) threads_.emplace_back([&drain] { drain(false); });
        } catch (const std::exception&) {
            // Out of threads or memory: the workers already started, and the caller, do it all.
        }
    }

    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
        threads_.clear();
    }

private:
    std::atomic<bool>& stop_;
    std::vector<std::thread> threads_;
};

}  // namespace batch_detail

// Calls work(order[k]) for every k, drawing k from a shared counter on up to `threads`
// threads (the calling one included, capped as batch_thread_count says), with the error
// rule above. The calling thread also calls between() before each k it draws; an
// exception from it counts as one from work.
template <class Work, class Between>
void for_each_in_order(const std::vector<std::size_t>& order, std::size_t threads, Work&& work, Between&& between) {
    const std::size_t count = order.size();
    threads = batch_thread_count(threads, count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    const auto drain = [&](bool calling) {
        while (!failed.load(std::memory_order_relaxed)) {
            try {
                if (calling) between();
                const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
                if (k >= count) return;
                work(order[k]);
#if defined(__GLIBCXX__)
            } catch (abi::__forced_unwind&) {
                failed.store(true, std::memory_order_relaxed);
                throw;
#endif
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                failed.store(true, std::memory_order_relaxed);
            }
        }
    };
    {
        batch_detail::Helpers helpers(failed);
        helpers.start(threads - 1, drain);
        drain(true);
        helpers.join();
    }
    if (error) std::rethrow_exception(error);
}

template <class Work>
void for_each_in_order(const std::vector<std::size_t>& order, std::size_t threads, Work&& work) {
    for_each_in_order(order, threads, work, [] {});
}

// The texts' indices, longest text first.
template <class Text>
std::vector<std::size_t> longest_first(const std::vector<Text>& texts) {
    std::vector<std::size_t> order(texts.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return texts[a].size() > texts[b].size(); });
    return order;
}

template <class Text, class One>
auto map_batch(const std::vector<Text>& texts, std::size_t threads, One&& one)
    -> std::vector<std::decay_t<std::invoke_result_t<One&, const Text&>>> {
    std::vector<std::decay_t<std::invoke_result_t<One&, const Text&>>> results(texts.size());
    if (threads <= 1 || texts.size() <= 1) {
        for (std::size_t i = 0; i < texts.size(); ++i) results[i] = one(texts[i]);
        return results;
    }
    for_each_in_order(longest_first(texts), threads, [&](std::size_t i) { results[i] = one(texts[i]); });
    return results;
}

// Like map_batch, but hands each result over as soon as it is ready: take(ready) is
// called in the calling thread only, with a vector of (index, result) pairs finished
// since the last call, in no particular order, and every index comes exactly once. The
// calling thread takes turns between its share of the texts and the results the other
// threads finished meanwhile, so that what take does overlaps their work. take may
// move the results out; an exception from it stops the batch as one from `one` does.
template <class Text, class One, class Take>
void map_batch_then(const std::vector<Text>& texts, std::size_t threads, One&& one, Take&& take) {
    using Result = std::decay_t<std::invoke_result_t<One&, const Text&>>;
    std::vector<std::pair<std::size_t, Result>> taken;
    if (threads <= 1 || texts.size() <= 1) {
        taken.reserve(texts.size());
        for (std::size_t i = 0; i < texts.size(); ++i) taken.emplace_back(i, one(texts[i]));
        take(taken);
        return;
    }
    std::mutex ready_mutex;
    std::vector<std::pair<std::size_t, Result>> ready;  // finished, not yet taken
    const auto hand_over = [&] {
        {
            std::lock_guard<std::mutex> lock(ready_mutex);
            taken.swap(ready);
        }
        if (!taken.empty()) take(taken);
        taken.clear();
    };
    for_each_in_order(
        longest_first(texts), threads,
        [&](std::size_t i) {
            Result result = one(texts[i]);
            std::lock_guard<std::mutex> lock(ready_mutex);
            ready.emplace_back(i, std::move(result));
        },
        hand_over);
    hand_over();
}

}  // namespace vellum
