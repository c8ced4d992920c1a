/* The built-in vocabularies' token bytes, builtin_vocab.bin (gen_builtin_vocab.py),
   linked in as read-only data. The build passes the file's path and checks its SHA-256
   first (CMakeLists.txt). */

    .section .rodata.vellum_builtin_vocab, "a"
    .balign 64
    .globl vellum_builtin_vocab
    .hidden vellum_builtin_vocab
    .type vellum_builtin_vocab, @object
vellum_builtin_vocab:
    .incbin VELLUM_BUILTIN_VOCAB_FILE
    .size vellum_builtin_vocab, . - vellum_builtin_vocab
    .globl vellum_builtin_vocab_end
    .hidden vellum_builtin_vocab_end
vellum_builtin_vocab_end:

    .section .note.GNU-stack, "", @progbits
