#include "tokenizer/bpe/word_cache.h"

#include <pthread.h>

#include <cstring>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tokenizer/huge_pages.h"

namespace vellum {

namespace {

std::atomic<std::size_t> cache_limit{kDefaultWordCacheLimit};
std::atomic<std::size_t> cache_bytes{0};

// The storage a cache may take whatever the bound: an empty cache always has room for a
// word, so a full cache can start over.
constexpr std::size_t kFloorBytes = std::size_t{64} << 10;

// Takes `bytes` more under the bound; false, taking nothing, where they would pass it.
bool take_bytes(std::size_t bytes) noexcept {
    std::size_t now = cache_bytes.load(std::memory_order_relaxed);
    do {
        if (now + bytes > cache_limit.load(std::memory_order_relaxed)) return false;
    } while (!cache_bytes.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

}  // namespace

void set_word_cache_limit(std::size_t bytes) noexcept { cache_limit.store(bytes, std::memory_order_relaxed); }
std::size_t word_cache_limit() noexcept { return cache_limit.load(std::memory_order_relaxed); }
std::size_t word_cache_bytes() noexcept { return cache_bytes.load(std::memory_order_relaxed); }

const WordCache::Entry WordCache::kNoEntries[1] = {};

WordCache::~WordCache() { clear(); }

void WordCache::clear() noexcept {
    if (capacity_ != 0) huge_pages::deallocate_zeroed(entries_, capacity_ * sizeof(Entry));
    entries_ = const_cast<Entry*>(kNoEntries);
    capacity_ = mask_ = size_ = 0;
    std::vector<int32_t>().swap(ids_);
    ids_capacity_ = 0;
    std::string().swap(arena_);
    full_ = false;
    recharge();
}

void WordCache::recharge() noexcept {
    const std::size_t held = capacity_ * sizeof(Entry) + ids_.capacity() * sizeof(int32_t) + arena_.capacity();
    if (held >= charged_) {
        cache_bytes.fetch_add(held - charged_, std::memory_order_relaxed);
    } else {
        cache_bytes.fetch_sub(charged_ - held, std::memory_order_relaxed);
    }
    charged_ = held;
}

bool WordCache::grow(std::size_t word_length) {
    const bool more_entries = (size_ + 1) * 2 > capacity_;
    const bool more_ids = ids_.size() + kMaxLength > ids_capacity_;
    const bool more_arena = word_length > kInlineKeyLength && arena_.size() + word_length > arena_.capacity();
    const std::size_t entries = more_entries ? std::max(kFirstEntries, 2 * capacity_) : capacity_;
    const std::size_t ids = more_ids ? std::max<std::size_t>(1024, 2 * ids_capacity_) : ids_capacity_;
    const std::size_t arena =
        more_arena ? std::max({std::size_t{4096}, 2 * arena_.capacity(), arena_.size() + word_length}) : arena_.capacity();
    const std::size_t extra = (entries - capacity_) * sizeof(Entry) + (ids - ids_capacity_) * sizeof(int32_t) +
                              (arena - arena_.capacity());
    if (charged_ + extra <= kFloorBytes) {
        cache_bytes.fetch_add(extra, std::memory_order_relaxed);
    } else if (!take_bytes(extra)) {
        full_ = true;
        return false;
    }
    charged_ += extra;
    bool grown = true;
    try {
        if (more_ids) ids_.reserve(ids);
        if (more_arena) arena_.reserve(arena);
        if (more_entries) grown = resize_entries(entries);
    } catch (const std::bad_alloc&) {
        grown = false;
    }
    ids_capacity_ = ids_.capacity();
    recharge();
    if (!grown) full_ = true;
    return grown && fits_now(word_length);
}

bool WordCache::resize_entries(std::size_t capacity) noexcept {
    auto* const fresh = static_cast<Entry*>(huge_pages::allocate_zeroed(capacity * sizeof(Entry)));
    if (fresh == nullptr) return false;
    Entry* const old = entries_;
    const std::size_t old_capacity = capacity_;
    entries_ = fresh;
    capacity_ = capacity;
    mask_ = capacity - 1;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (old[i].meta != 0) place(old[i], hash_of(old[i]));
    }
    if (old_capacity != 0) huge_pages::deallocate_zeroed(old, old_capacity * sizeof(Entry));
    return true;
}

uint64_t WordCache::hash_of(const Entry& entry) noexcept {
    const std::size_t length = entry.meta & 0xFF;
    return length <= kInlineKeyLength ? detail::hash_words(entry.first, entry.second, length) : entry.second;
}

void WordCache::place(const Entry& entry, uint64_t hash) noexcept {
    std::size_t i = hash & mask_;
    while (entries_[i].meta != 0) i = (i + 1) & mask_;
    entries_[i] = entry;
}

void WordCache::insert(std::string_view word, const KeyWords& words, std::size_t offset, std::size_t count) noexcept {
    Entry entry{};
    entry.meta = key_meta(word, words) | static_cast<uint32_t>(count) << kCountShift;
    const StoredKey stored = store_key(word, words, arena_);  // within the capacity made room for
    entry.first = stored.first;
    entry.second = stored.second;
    if (count <= kInlineIds) {
        std::copy_n(ids_.data() + offset, count, entry.ids);
        ids_.resize(offset);
    } else {
        entry.ids[0] = static_cast<int32_t>(offset);
    }
    place(entry, words.hash);
    ++size_;
}

std::unique_ptr<WordCache> WordCache::merged(const WordCache* base, const WordCache& more) {
    auto out = std::make_unique<WordCache>();
    if (base != nullptr && base->size_ != 0) {
        // The base's storage as it is: its entries copied line for line, with room for
        // the new ones if the bound allows, else just as many.
        std::size_t capacity = base->capacity_;
        while ((base->size_ + more.size_ + 1) * 2 > capacity) capacity *= 2;
        const std::size_t rest = base->ids_.capacity() * sizeof(int32_t) + base->arena_.capacity();
        if (!take_bytes(capacity * sizeof(Entry) + rest)) {
            capacity = base->capacity_;
            if (!take_bytes(capacity * sizeof(Entry) + rest)) return nullptr;
        }
        out->charged_ = capacity * sizeof(Entry) + rest;
        try {
            out->ids_.reserve(base->ids_.capacity());
            out->ids_ = base->ids_;
            out->arena_.reserve(base->arena_.capacity());
            out->arena_ = base->arena_;
        } catch (const std::bad_alloc&) {
            out->recharge();
            return nullptr;
        }
        out->ids_capacity_ = out->ids_.capacity();
        auto* const fresh = static_cast<Entry*>(huge_pages::allocate_zeroed(capacity * sizeof(Entry)));
        if (fresh == nullptr) {
            out->recharge();
            return nullptr;
        }
        out->entries_ = fresh;
        out->capacity_ = capacity;
        out->mask_ = capacity - 1;
        if (capacity == base->capacity_) {
            std::memcpy(static_cast<void*>(fresh), base->entries_, capacity * sizeof(Entry));
        } else {
            for (std::size_t i = 0; i < base->capacity_; ++i) {
                const Entry& entry = base->entries_[i];
                if (entry.meta != 0) out->place(entry, hash_of(entry));
            }
        }
        out->size_ = base->size_;
        out->recharge();
    }
    out->take_missing(more);
    return out;
}

void WordCache::take_missing(const WordCache& more) {
    char key[kInlineKeyLength];
    for (std::size_t i = 0; i < more.capacity_; ++i) {
        const Entry& entry = more.entries_[i];
        if (entry.meta == 0) continue;
        const std::size_t length = entry.meta & 0xFF;
        std::string_view word;
        KeyWords words;
        if (length <= kInlineKeyLength) {
            std::memcpy(key, &entry.first, 8);
            std::memcpy(key + 8, &entry.second, 8);
            word = std::string_view(key, length);
            words = KeyWords{entry.first, entry.second, detail::hash_words(entry.first, entry.second, length)};
        } else {
            word = more.long_key(entry);
            words = KeyWords{0, 0, entry.second};
        }
        if (find(word, words) != nullptr) continue;
        if (!make_room(length)) return;
        const std::size_t count = entry.meta >> kCountShift & 0xFF;
        const int32_t* ids = count <= kInlineIds ? entry.ids : more.ids_.data() + entry.ids[0];
        const std::size_t offset = ids_.size();
        ids_.insert(ids_.end(), ids, ids + count);
        insert(word, words, offset, count);
    }
}

const WordCache& WordCache::none() noexcept {
    static const WordCache empty;
    return empty;
}

uint64_t CacheOwner::next_id() noexcept {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// A thread's own cache publishes once it holds this many words and at least half as
// many as the shared cache it started from, so the copies made while a shared cache
// grows add up to a few times its final size.
constexpr std::size_t kMinPublished = 1024;

bool worth_publishing(const WordCache* shared, const WordCache& own) noexcept {
    if (shared != nullptr && shared->full()) return false;
    const std::size_t shared_size = shared != nullptr ? shared->size() : 0;
    return own.size() >= std::max(kMinPublished, shared_size / 2);
}

// What the threads' leases of one vocabulary read without a lock.
struct OwnerState {
    std::atomic<uint64_t> version{0};  // advances whenever the shared cache changes
    std::atomic<bool> dropped{false};  // the vocabulary went away
};

}  // namespace

// One thread's caches of one vocabulary.
struct WordCacheLease {
    uint64_t owner = 0;  // 0: the slot is free (owner ids start at 1)
    std::shared_ptr<OwnerState> state;
    std::shared_ptr<const WordCache> shared;  // as of seen_version
    uint64_t seen_version = 0;
    std::unique_ptr<WordCache> own;
    uint64_t last_used = 0;
    bool busy = false;
};

namespace {

// The process-wide part: for each vocabulary in use its state and shared cache, and the
// idle own caches, the one given back last at the end. Its lock is taken only to hand
// caches over, never on a call's hot path, and never while a cache is copied.
class Pool {
public:
    Pool() {
        // A fork copies the lock as it is; one taken by another thread at that moment
        // would never be released in the child. The fork waits for it instead.
        pthread_atfork([] { pool().mutex_.lock(); }, [] { pool().mutex_.unlock(); },
                       [] { pool().mutex_.unlock(); });
    }

    // Never destroyed: a thread that ends late in the process's exit, or a tokenizer
    // freed then, may still give back or drop its caches.
    static Pool& pool() {
        static Pool* const instance = new Pool;
        return *instance;
    }

    // Fills an empty lease for `owner`.
    void open(WordCacheLease& lease, uint64_t owner) {
        std::unique_ptr<WordCache> own;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            Known& known = known_of(owner);
            lease.state = known.state;
            lease.shared = known.shared;
            lease.seen_version = known.state->version.load(std::memory_order_relaxed);
            for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
                if (it->first != owner) continue;
                own = std::move(it->second);
                idle_.erase(std::next(it).base());
                break;
            }
        }
        if (own == nullptr) own = std::make_unique<WordCache>();
        lease.own = std::move(own);
        lease.owner = owner;
    }

    // Brings the lease's shared cache up to date.
    void refresh(WordCacheLease& lease) {
        std::shared_ptr<const WordCache> old;  // freed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(lease.shared);
        const Known* known = find(lease.owner);
        lease.shared = known != nullptr && known->state == lease.state ? known->shared : nullptr;
        lease.seen_version = lease.state->version.load(std::memory_order_relaxed);
    }

    // Publishes the lease's own words if it holds enough of them and no other thread
    // has published since the lease last looked. The copy is made without the lock.
    void publish(WordCacheLease& lease) noexcept {
        if (lease.state->dropped.load(std::memory_order_relaxed) || !worth_publishing(lease.shared.get(), *lease.own)) {
            return;
        }
        if (!current(lease)) return;  // a copy that could not be published is not made
        // Nothing is shared yet: a copy would hold just the own words, so the own cache
        // itself is shared instead, and the lease goes on with an empty one, as after a copy.
        if ((lease.shared == nullptr || lease.shared->size() == 0) && promote_for_empty(lease)) return;
        std::shared_ptr<const WordCache> published;
        try {
            published = WordCache::merged(lease.shared.get(), *lease.own);
        } catch (const std::exception&) {
            return;  // out of memory: the shared cache stays as it is
        }
        if (published == nullptr) return;  // past the bound: the same
        std::shared_ptr<const WordCache> replaced;  // both freed after the lock is released
        std::shared_ptr<const WordCache> given_up;
        std::lock_guard<std::mutex> lock(mutex_);
        Known* known = find(lease.owner);
        // Another thread may have published since this lease looked; its words would be
        // lost, so this thread's stay in its own cache and go in with a later call.
        if (known == nullptr || known->state != lease.state || known->shared != lease.shared) return;
        replaced = std::move(known->shared);
        known->shared = published;
        known->published = ++publications_;
        known->state->version.fetch_add(1, std::memory_order_release);
        lease.shared = std::move(published);
        lease.seen_version = known->state->version.load(std::memory_order_relaxed);
        lease.own->clear();
        given_up = limit_shared();
    }

    // Whether the lease's shared cache is still the newest.
    bool current(const WordCacheLease& lease) noexcept {
        std::lock_guard<std::mutex> lock(mutex_);
        const Known* known = find(lease.owner);
        return known != nullptr && known->state == lease.state && known->shared == lease.shared;
    }

    // Makes the lease's own cache the shared one, if that is smaller, and gives the lease
    // an empty own cache in its place (`empty`, made beforehand). False, with nothing
    // changed, when the shared cache is at least as large.
    bool promote(WordCacheLease& lease, std::unique_ptr<WordCache>& empty) noexcept {
        std::shared_ptr<const WordCache> replaced;  // both freed after the lock is released
        std::shared_ptr<const WordCache> given_up;
        std::lock_guard<std::mutex> lock(mutex_);
        Known* known = find(lease.owner);
        if (known == nullptr || known->state != lease.state) return false;
        if (known->shared != nullptr && known->shared->size() >= lease.own->size()) return false;
        std::shared_ptr<const WordCache> promoted;
        try {
            promoted = std::shared_ptr<const WordCache>(std::move(lease.own));
        } catch (const std::exception&) {
            return false;  // out of memory: the own cache stays the lease's, untouched
        }
        replaced = std::move(known->shared);
        known->shared = std::move(promoted);
        known->published = ++publications_;
        known->state->version.fetch_add(1, std::memory_order_release);
        lease.shared = known->shared;
        lease.seen_version = known->state->version.load(std::memory_order_relaxed);
        lease.own = std::move(empty);
        given_up = limit_shared();
        return true;
    }

    // promote(), with an empty cache made here; false too when none can be made.
    bool promote_for_empty(WordCacheLease& lease) noexcept {
        std::unique_ptr<WordCache> empty;
        try {
            empty = std::make_unique<WordCache>();
        } catch (const std::exception&) {
            return false;
        }
        return promote(lease, empty);
    }

    // Empties the lease: publishes what is due and gives its own cache back.
    void close(WordCacheLease& lease) noexcept {
        if (lease.owner == 0) return;
        if (!lease.state->dropped.load(std::memory_order_relaxed) && lease.own->size() >= kMinPublished &&
            !promote_for_empty(lease)) {
            publish(lease);
        }
        std::unique_ptr<WordCache> evicted;  // freed after the lock is released
        std::shared_ptr<const WordCache> shared = std::move(lease.shared);
        std::shared_ptr<OwnerState> state = std::move(lease.state);
        std::unique_ptr<WordCache> own = std::move(lease.own);
        const uint64_t owner = lease.owner;
        lease.owner = 0;
        if (state->dropped.load(std::memory_order_relaxed)) return;
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            idle_.emplace_back(owner, std::move(own));
        } catch (const std::exception&) {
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
                } catch (const std::exception&) {
                }
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = known_.begin(); it != known_.end(); ++it) {
            if (it->owner != owner) continue;
            it->state->dropped.store(true, std::memory_order_relaxed);
            it->state->version.fetch_add(1, std::memory_order_release);
            shared = std::move(it->shared);
            known_.erase(it);
            break;
        }
    }

private:
    struct Known {
        uint64_t owner;
        std::shared_ptr<OwnerState> state;
        std::shared_ptr<const WordCache> shared;
        uint64_t published = 0;  // when the shared cache was made, for limit_shared
    };

    Known* find(uint64_t owner) noexcept {
        for (Known& known : known_) {
            if (known.owner == owner) return &known;
        }
        return nullptr;
    }

    Known& known_of(uint64_t owner) {
        if (Known* known = find(owner)) return *known;
        known_.push_back(Known{owner, std::make_shared<OwnerState>(), nullptr});
        return known_.back();
    }

    // Keeps shared caches for at most kIdleCaches vocabularies, the ones published last;
    // returns the one given up, for the caller to free outside the lock.
    std::shared_ptr<const WordCache> limit_shared() noexcept {
        std::size_t count = 0;
        Known* oldest = nullptr;
        for (Known& known : known_) {
            if (known.shared == nullptr) continue;
            ++count;
            if (oldest == nullptr || known.published < oldest->published) oldest = &known;
        }
        if (count <= kIdleCaches) return nullptr;
        oldest->state->version.fetch_add(1, std::memory_order_release);
        return std::move(oldest->shared);
    }

    std::mutex mutex_;
    std::vector<std::pair<uint64_t, std::unique_ptr<WordCache>>> idle_;
    std::vector<Known> known_;
    uint64_t publications_ = 0;
};

// The leases of the calling thread, given back when it ends.
class ThreadLeases {
public:
    ThreadLeases() = default;
    ThreadLeases(const ThreadLeases&) = delete;
    ThreadLeases& operator=(const ThreadLeases&) = delete;
    ~ThreadLeases() {
        for (WordCacheLease& lease : leases_) Pool::pool().close(lease);
    }

    // The thread's lease for `owner`, opened if need be; null when every lease that
    // could serve is busy.
    WordCacheLease* lease_for(uint64_t owner) {
        ++clock_;
        WordCacheLease* chosen = nullptr;
        for (WordCacheLease& lease : leases_) {
            if (lease.owner == owner) {
                if (lease.busy) return nullptr;
                if (lease.state->dropped.load(std::memory_order_relaxed)) {
                    Pool::pool().close(lease);
                    chosen = &lease;
                    break;
                }
                lease.last_used = clock_;
                return &lease;
            }
        }
        if (chosen == nullptr) {
            for (WordCacheLease& lease : leases_) {
                if (lease.busy) continue;
                if (chosen == nullptr || lease.owner == 0 ||
                    (chosen->owner != 0 && lease.last_used < chosen->last_used)) {
                    chosen = &lease;
                }
                if (lease.owner == 0) break;
            }
            if (chosen == nullptr) return nullptr;
            Pool::pool().close(*chosen);
        }
        Pool::pool().open(*chosen, owner);
        chosen->last_used = clock_;
        return chosen;
    }

private:
    WordCacheLease leases_[kThreadLeases];
    uint64_t clock_ = 0;
};

// The calling thread's leases, made on its first call and freed when it ends. They hang
// off a thread-specific key rather than a C++ thread_local: a module's thread_local
// storage lives in blocks that the dynamic loader allocates, and frees when another
// thread reuses the ended one's stack, a hand-over ThreadSanitizer cannot see; the key's
// slot lives in the thread's own descriptor.
pthread_key_t leases_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made;
        if (pthread_key_create(&made, [](void* leases) { delete static_cast<ThreadLeases*>(leases); }) != 0) {
            throw std::runtime_error("no thread-specific key is left for the word caches");
        }
        return made;
    }();
    return key;
}

ThreadLeases& thread_leases() {
    const pthread_key_t key = leases_key();
    if (void* mine = pthread_getspecific(key)) return *static_cast<ThreadLeases*>(mine);
    auto made = std::make_unique<ThreadLeases>();
    if (pthread_setspecific(key, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
}

}  // namespace

LeasedWordCache::LeasedWordCache(const CacheOwner& owner, std::size_t text_bytes)
    : may_publish_(text_bytes >= kPublishingBytes) {
    lease_ = thread_leases().lease_for(owner.id());
    if (lease_ == nullptr) {
        spare_ = std::make_unique<WordCache>();
        own_ = spare_.get();
        return;
    }
    if (lease_->state->version.load(std::memory_order_acquire) != lease_->seen_version) Pool::pool().refresh(*lease_);
    lease_->busy = true;
    if (lease_->shared != nullptr) shared_ = lease_->shared.get();
    own_ = lease_->own.get();
}

void LeasedWordCache::make_room(std::size_t word_length) {
    bool promoted = false;
    if (lease_ != nullptr) {
        auto empty = std::make_unique<WordCache>();
        if (Pool::pool().promote(*lease_, empty)) {
            shared_ = lease_->shared.get();
            own_ = lease_->own.get();
            promoted = true;
        }
    }
    if (!promoted) own_->clear();
    own_->make_room(word_length);  // an empty cache always has room
}

LeasedWordCache::~LeasedWordCache() {
    if (lease_ == nullptr) return;
    lease_->busy = false;
    if (may_publish_) Pool::pool().publish(*lease_);
}

void drop_word_caches(const CacheOwner& owner) noexcept { Pool::pool().drop(owner.id()); }

}  // namespace vellum
