#include "tokenizer/bpe/word_cache.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

namespace vellum {

void WordCache::clear() {
    spans_.clear();
    ids_.clear();
    key_bytes_ = 0;
}

uint64_t CacheOwner::next_id() noexcept {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The idle caches, the one given back last at the end. A call holds the lock only to
// take or give back one cache, never while it encodes.
class IdlePool {
public:
    IdlePool() {
        // A fork copies the lock as it is; one taken by another thread at that moment
        // would never be released in the child. The fork waits for it instead.
        pthread_atfork([] { pool().mutex_.lock(); }, [] { pool().mutex_.unlock(); },
                       [] { pool().mutex_.unlock(); });
    }

    // Never destroyed: a tokenizer freed late in the process's exit may still give back
    // or drop its caches.
    static IdlePool& pool() {
        static IdlePool* const instance = new IdlePool;
        return *instance;
    }

    std::unique_ptr<WordCache> take(uint64_t owner) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->first != owner) continue;
                std::unique_ptr<WordCache> cache = std::move(it->second);
                idle_.erase(std::next(it).base());
                return cache;
            }
        }
        return std::make_unique<WordCache>();
    }

    void give_back(uint64_t owner, std::unique_ptr<WordCache> cache) noexcept {
        std::unique_ptr<WordCache> evicted;
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            idle_.emplace_back(owner, std::move(cache));
        } catch (...) {
            return;  // out of memory: the cache is simply freed
        }
        if (idle_.size() > kIdleCaches) {
            evicted = std::move(idle_.front().second);
            idle_.erase(idle_.begin());
        }
    }

    void drop(uint64_t owner) noexcept {
        std::vector<std::unique_ptr<WordCache>> dropped;  // freed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (it->first == owner) {
                try {
                    dropped.push_back(std::move(it->second));
                } catch (...) {
                }
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::unique_ptr<WordCache>>> idle_;
};

}  // namespace

LeasedWordCache::LeasedWordCache(const CacheOwner& owner)
    : owner_(owner.id()), cache_(IdlePool::pool().take(owner_)) {}

LeasedWordCache::~LeasedWordCache() { IdlePool::pool().give_back(owner_, std::move(cache_)); }

void drop_word_caches(const CacheOwner& owner) noexcept { IdlePool::pool().drop(owner.id()); }

}  // namespace vellum
