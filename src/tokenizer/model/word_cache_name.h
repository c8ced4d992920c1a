#pragma once
// WordCacheName: the name under which a model's sessions keep words in the word caches
// (bpe/word_cache.h), as a member of the model: the caches made under it go when the
// model does. Copies share the name, as equal vocabularies give equal ids (the first to
// go takes the caches with it; the others make them again); a model moved from gets a
// new one.

#include "tokenizer/bpe/word_cache.h"

namespace vellum {

class WordCacheName {
public:
    WordCacheName() = default;
    WordCacheName(const WordCacheName&) = default;
    WordCacheName(WordCacheName&&) = default;
    WordCacheName& operator=(const WordCacheName&) = default;
    WordCacheName& operator=(WordCacheName&&) = default;
    ~WordCacheName() { drop_word_caches(owner_); }

    const CacheOwner& owner() const noexcept { return owner_; }

private:
    CacheOwner owner_;
};

}  // namespace vellum
