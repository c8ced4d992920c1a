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
// take turns on the same cores, and each costs a start). The texts are handed out from a
// shared counter: the long ones (16 KiB and up) first, longest first, each alone, so a
// thread that draws one huge text does not hold back the rest, the others keep drawing
// the small ones; then the short ones in their own order, in runs of about 16 KiB (never
// more than a small share of what is left), so that they do not each pay for a draw. A thread that cannot be started only means fewer workers.
//
// map_runs_then(texts, threads, run_of, take) does the same work a run at a time, and
// hands each run's results, whole, to `take` in the calling thread as they come in, so
// that the caller can turn them into something else (Python lists) while the other
// threads go on.
//
// flat_batch(texts, threads, one), for a `one` that gives a vector of ids, gives every
// text's ids end to end in one buffer and where each text's begin: the ids are made as
// map_batch makes them, then copied into place by the same threads, each text's own
// vector freed by the thread that copies it, so that nothing the size of all the ids is
// written by one thread alone (the buffer is not zeroed first; large ones are on huge
// pages, touched first by whichever thread copies into them).
//
// The first exception a call throws stops the hand-out; runs already drawn finish,
// every thread is joined, and that exception is rethrown in the caller. No frame here
// is noexcept or swallows what it catches: the calling thread may be ended by forced
// unwinding (pthread_exit, which the interpreter calls when a thread asks for its lock
// back while it shuts down, from `take` below), and that unwinding stops the hand-out,
// joins the other threads and goes on up. The other threads never call back into the
// caller's code other than `one`.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tokenizer/huge_pages.h"

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace vellum {

inline constexpr std::size_t kThreadsPerCore = 2;

// The cores this process may run on: its CPU affinity where the system tells it,
// otherwise the hardware's thread count; at least 1.
std::size_t available_cores() noexcept;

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

// The texts of a batch in the order they are handed out (index): the long ones first,
// longest first, then the others in their own order, which keeps the memory they and
// their results take read and written in order; and the bytes of text before each
// position (before[k] for index[0..k), with one more at the end for the whole batch).
struct BatchOrder {
    std::vector<std::size_t> index;
    std::vector<std::size_t> before;
};

namespace batch_detail {

// A text this long is drawn alone; shorter ones are drawn in runs of about this many
// bytes, so that they do not each cost a draw on the shared counter (whose cache line
// then moves between the cores for every one of them). A run also takes at most a share
// of what is left, so that the threads still end together.
inline constexpr std::size_t kRunBytes = 16 * 1024;
inline constexpr std::size_t kMaxRun = 256;
// With one thread, the finished runs of about this many bytes of text are taken at once.
inline constexpr std::size_t kTakenBytes = std::size_t{1} << 20;

}  // namespace batch_detail

template <class Text>
BatchOrder hand_out_order(const std::vector<Text>& texts) {
    BatchOrder order;
    order.index.resize(texts.size());
    order.before.resize(texts.size() + 1);
    // One pass in the texts' own order, which is the whole order when no text is long
    // (a batch of dataset rows): this runs before any thread starts.
    std::size_t total = 0;
    bool any_long = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::size_t size = texts[i].size();
        any_long |= size >= batch_detail::kRunBytes;
        order.index[i] = i;
        order.before[i] = total;
        total += size;
    }
    order.before[texts.size()] = total;
    if (!any_long) return order;
    const auto is_long = [&](std::size_t i) { return texts[i].size() >= batch_detail::kRunBytes; };
    const auto first_short = std::stable_partition(order.index.begin(), order.index.end(), is_long);
    std::stable_sort(order.index.begin(), first_short,
                     [&](std::size_t a, std::size_t b) { return texts[a].size() > texts[b].size(); });
    total = 0;
    for (std::size_t k = 0; k < order.index.size(); ++k) {
        order.before[k] = total;
        total += texts[order.index[k]].size();
    }
    return order;
}

namespace batch_detail {

// The end of the run that starts at position k.
inline std::size_t run_end(const BatchOrder& order, std::size_t k, std::size_t threads) noexcept {
    const std::size_t count = order.index.size();
    const std::size_t by_share = std::clamp<std::size_t>((count - k) / (4 * threads), 1, kMaxRun);
    // The first position from which the run holds kRunBytes, this one included.
    const auto full = std::lower_bound(order.before.begin() + static_cast<std::ptrdiff_t>(k) + 1, order.before.end(),
                                       order.before[k] + kRunBytes);
    const auto by_bytes = static_cast<std::size_t>(full - order.before.begin()) - k;
    return k + std::clamp<std::size_t>(by_bytes, 1, by_share);
}

}  // namespace batch_detail

// Calls work(begin, end) for runs [begin, end) of positions in `order` that together
// cover each position once, drawing them from a shared counter on up to `threads`
// threads (the calling one included, capped as batch_thread_count says), with the error
// rule above. The calling thread also calls between() before each run it draws (and
// when between() returns true, meaning it did some work, calls it again before drawing);
// an exception from it counts as one from work.
template <class Work, class Between>
void for_each_in_order(const BatchOrder& order, std::size_t threads, Work&& work, Between&& between) {
    const std::size_t count = order.index.size();
    threads = batch_thread_count(threads, count);
    // Apart, so that drawing from the counter does not move the line the others poll.
    alignas(64) std::atomic<std::size_t> next{0};
    alignas(64) std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
    const auto drain = [&](bool calling) {
        while (!failed.load(std::memory_order_relaxed)) {
            try {
                if (calling) {
                    // A between() that reports work done (results taken) goes first again:
                    // the calling thread draws a run only when it has nothing else to do.
                    if constexpr (std::is_same_v<decltype(between()), bool>) {
                        if (between()) continue;
                    } else {
                        between();
                    }
                }
                std::size_t k = next.load(std::memory_order_relaxed);
                std::size_t end = 0;
                do {
                    if (k >= count) return;
                    end = batch_detail::run_end(order, k, threads);
                } while (!next.compare_exchange_weak(k, end, std::memory_order_relaxed));
                work(k, std::min(end, count));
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
void for_each_in_order(const BatchOrder& order, std::size_t threads, Work&& work) {
    for_each_in_order(order, threads, work, [] {});
}

template <class Text, class One>
auto map_batch(const std::vector<Text>& texts, std::size_t threads, One&& one)
    -> std::vector<std::decay_t<std::invoke_result_t<One&, const Text&>>> {
    std::vector<std::decay_t<std::invoke_result_t<One&, const Text&>>> results(texts.size());
    if (threads <= 1 || texts.size() <= 1) {
        for (std::size_t i = 0; i < texts.size(); ++i) results[i] = one(texts[i]);
        return results;
    }
    const BatchOrder order = hand_out_order(texts);
    for_each_in_order(order, threads, [&](std::size_t begin, std::size_t end) {
        for (std::size_t k = begin; k < end; ++k) results[order.index[k]] = one(texts[order.index[k]]);
    });
    return results;
}

// A std::allocator that leaves what it makes without a value (resize() writes nothing,
// so that the threads that fill a buffer are the first to touch its pages), on huge
// pages when large.
template <class T>
struct UninitializedAllocator : HugePageAllocator<T> {
    UninitializedAllocator() noexcept = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* place) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(place)) U;
    }
    template <class U, class... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const UninitializedAllocator<U>&) const noexcept {
        return true;
    }
};

template <class Id>
struct FlatBatch {
    std::vector<Id, UninitializedAllocator<Id>> ids;  // every text's, end to end
    std::vector<int64_t> offsets;                     // text i's at [offsets[i], offsets[i + 1])
};

namespace batch_detail {

// Below this many ids in all, the copy is one thread's: starting the others again costs
// more than it saves.
inline constexpr std::size_t kParallelCopyIds = std::size_t{1} << 18;

}  // namespace batch_detail

template <class Text, class One>
auto flat_batch(const std::vector<Text>& texts, std::size_t threads, One&& one)
    -> FlatBatch<typename std::decay_t<std::invoke_result_t<One&, const Text&>>::value_type> {
    using Ids = std::decay_t<std::invoke_result_t<One&, const Text&>>;
    FlatBatch<typename Ids::value_type> flat;
    std::vector<Ids> per_text(texts.size());
    const bool parallel = threads > 1 && texts.size() > 1;
    BatchOrder order;
    if (parallel) {
        order = hand_out_order(texts);
        for_each_in_order(order, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) per_text[order.index[k]] = one(texts[order.index[k]]);
        });
    } else {
        for (std::size_t i = 0; i < texts.size(); ++i) per_text[i] = one(texts[i]);
    }
    flat.offsets.resize(texts.size() + 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < per_text.size(); ++i) {
        flat.offsets[i] = static_cast<int64_t>(total);
        total += per_text[i].size();
    }
    flat.offsets[per_text.size()] = static_cast<int64_t>(total);
    flat.ids.resize(total);
    const auto copy = [&](std::size_t i) {
        std::copy(per_text[i].begin(), per_text[i].end(), flat.ids.begin() + flat.offsets[i]);
        Ids().swap(per_text[i]);
    };
    if (parallel && total >= batch_detail::kParallelCopyIds) {
        for_each_in_order(order, threads, [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) copy(order.index[k]);
        });
    } else {
        for (std::size_t i = 0; i < per_text.size(); ++i) copy(i);
    }
    return flat;
}

// Runs of texts worked on together, their results handed over whole: run_of(first, n)
// is called on any thread for the n texts at positions first[0..n) (indices into
// `texts`, a run of the hand-out order) and returns the run's results as one value;
// take(runs) is called in the calling thread only, with a vector of the runs finished
// since its last call, in no particular order, and every text is in exactly one run.
// The calling thread takes what the other threads finished first, and draws texts of
// its own only when nothing is waiting, so that what take does (which only it can do)
// overlaps their work and never waits behind its own. take may move the runs out; an
// exception from it stops the batch as one from run_of does. With one thread the runs
// are made in turn and taken a few at a time (every kTakenBytes of text).
template <class Text, class RunOf, class Take>
void map_runs_then(const std::vector<Text>& texts, std::size_t threads, RunOf&& run_of, Take&& take) {
    using Run = std::decay_t<std::invoke_result_t<RunOf&, const std::size_t*, std::size_t>>;
    std::vector<Run> taken;
    if (threads <= 1 || texts.size() <= 1) {
        std::vector<std::size_t> all(texts.size());
        std::iota(all.begin(), all.end(), std::size_t{0});
        // Runs of about kRunBytes here too, so that a run's results are as small as
        // with more threads and stay in the processor's caches while they are taken;
        // taken every kTakenBytes of text, so that the results waiting stay small enough
        // for their memory to be used again (a whole corpus's would be fresh pages, and
        // cold when taken), while the lock is taken back only a few times per call.
        std::size_t waiting = 0;
        for (std::size_t k = 0; k < all.size();) {
            std::size_t end = k, bytes = 0;
            while (end < all.size() && (end == k || bytes < batch_detail::kRunBytes)) bytes += texts[end++].size();
            taken.push_back(run_of(all.data() + k, end - k));
            k = end;
            waiting += bytes;
            if (waiting >= batch_detail::kTakenBytes || k == all.size()) {
                take(taken);
                taken.clear();
                waiting = 0;
            }
        }
        return;
    }
    std::mutex ready_mutex;
    std::vector<Run> ready;  // finished, not yet taken
    // Whether there was anything to take.
    const auto hand_over = [&] {
        {
            std::lock_guard<std::mutex> lock(ready_mutex);
            taken.swap(ready);
        }
        if (taken.empty()) return false;
        take(taken);
        taken.clear();
        return true;
    };
    const BatchOrder order = hand_out_order(texts);
    for_each_in_order(
        order, threads,
        [&](std::size_t begin, std::size_t end) {
            Run run = run_of(order.index.data() + begin, end - begin);
            std::lock_guard<std::mutex> lock(ready_mutex);
            ready.push_back(std::move(run));
        },
        hand_over);
    hand_over();
}

}  // namespace vellum
