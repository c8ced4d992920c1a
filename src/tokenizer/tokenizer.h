#pragma once
// The two tokenizers of vellum_core and the loaders that fill them.

#include "tokenizer/bpe/bpe_tokenizer.h"
#include "tokenizer/loaders/loaders.h"
#include "tokenizer/wordpiece/wordpiece_tokenizer.h"
