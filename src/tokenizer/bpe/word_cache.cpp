#include "tokenizer/bpe/word_cache.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace vellum {

void WordCache::clear() {
    spans_.clear();
    ids_.clear();
    key_bytes_ = 0;
}

WordCache WordCache::merged(const WordCache* base, const WordCache& more) {
    WordCache out;
    out.spans_.reserve(std::min(kMaxEntries, (base != nullptr ? base->size() : 0) + more.size()));
    const auto add = [&](const WordCache& from) {
        from.spans_.for_each([&](std::string_view word, int32_t value) {
            if (!out.fits(word.size())) return;
            const KeyWords words = key_words(word);
            if (out.spans_.find(word, words) != nullptr) return;
            out.key_bytes_ += word.size();
            const std::size_t offset = out.ids_.size();
            if (value >= 0) {
                out.ids_.push_back(value);
            } else {
                const Span span = span_of(value);
                const int32_t* first = from.ids_.data() + span.offset;
                out.ids_.insert(out.ids_.end(), first, first + span.length);
            }
            out.keep(word, words, offset, out.ids_.size() - offset);
        });
    };
    if (base != nullptr) add(*base);
    add(more);
    return out;
}

uint64_t CacheOwner::next_id() noexcept {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A call's own cache publishes once it holds this many words and at least half as many
// as the shared cache it started from, so the copies made while a shared cache grows
// add up to a few times its final size.
constexpr std::size_t kMinPublished = 1024;

bool worth_publishing(const WordCache* shared, const WordCache& own) noexcept {
    if (shared != nullptr && shared->full()) return false;
    const std::size_t shared_size = shared != nullptr ? shared->size() : 0;
    return own.size() >= std::max(kMinPublished, shared_size / 2);
}

// The idle own caches, the one given back last at the end, and the shared cache of each
// vocabulary that has one, the newest at the end. A call holds the lock only to take or
// give back its caches, never while it encodes or merges.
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

    std::pair<std::shared_ptr<const WordCache>, std::unique_ptr<WordCache>> take(uint64_t owner) {
        std::shared_ptr<const WordCache> shared;
        std::unique_ptr<WordCache> own;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            shared = shared_of(owner);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->first != owner) continue;
                own = std::move(it->second);
                idle_.erase(std::next(it).base());
                break;
            }
        }
        if (own == nullptr) own = std::make_unique<WordCache>();
        return {std::move(shared), std::move(own)};
    }

    void give_back(uint64_t owner, std::shared_ptr<const WordCache> seen, std::unique_ptr<WordCache> own) noexcept {
        std::shared_ptr<const WordCache> published;
        if (worth_publishing(seen.get(), *own)) {
            try {
                published = std::make_shared<const WordCache>(WordCache::merged(seen.get(), *own));
            } catch (...) {
                // Out of memory: the shared cache stays as it is.
            }
        }
        std::unique_ptr<WordCache> evicted;
        std::shared_ptr<const WordCache> replaced;  // both freed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        // Another call may have published since this one began; its words would be lost,
        // so this call's stay in its own cache and go in with a later call.
        if (published != nullptr && shared_of(owner) == seen) {
            replaced = set_shared(owner, std::move(published));
            own->clear();
        }
        try {
            idle_.emplace_back(owner, std::move(own));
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
        std::shared_ptr<const WordCache> shared;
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
        for (auto it = shared_.begin(); it != shared_.end(); ++it) {
            if (it->first != owner) continue;
            shared = std::move(it->second);
            shared_.erase(it);
            break;
        }
    }

private:
    std::shared_ptr<const WordCache> shared_of(uint64_t owner) const {
        for (const auto& [known, cache] : shared_) {
            if (known == owner) return cache;
        }
        return nullptr;
    }

    // Returns what was there before, or the entry given up to stay within kIdleCaches
    // vocabularies, for the caller to free outside the lock.
    std::shared_ptr<const WordCache> set_shared(uint64_t owner, std::shared_ptr<const WordCache> cache) noexcept {
        for (auto it = shared_.begin(); it != shared_.end(); ++it) {
            if (it->first != owner) continue;
            std::shared_ptr<const WordCache> old = std::move(it->second);
            shared_.erase(it);
            shared_.emplace_back(owner, std::move(cache));  // fits: one was just erased
            return old;
        }
        std::shared_ptr<const WordCache> old;
        if (shared_.size() >= kIdleCaches) {
            old = std::move(shared_.front().second);
            shared_.erase(shared_.begin());
        }
        try {
            shared_.emplace_back(owner, std::move(cache));
        } catch (...) {
            // Out of memory: this vocabulary simply goes on without a shared cache.
        }
        return old;
    }

    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::unique_ptr<WordCache>>> idle_;
    std::vector<std::pair<uint64_t, std::shared_ptr<const WordCache>>> shared_;
};

}  // namespace

LeasedWordCache::LeasedWordCache(const CacheOwner& owner) : owner_(owner.id()) {
    std::tie(shared_, own_) = IdlePool::pool().take(owner_);
}

LeasedWordCache::~LeasedWordCache() { IdlePool::pool().give_back(owner_, std::move(shared_), std::move(own_)); }

void drop_word_caches(const CacheOwner& owner) noexcept { IdlePool::pool().drop(owner.id()); }

}  // namespace vellum
