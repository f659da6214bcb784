// An arena for the blocks of the JSON values that the readers build.
//
// A request parses the session store, the device's answers and its own
// parameters into some five hundred small blocks, and a fresh process's
// malloc spends about as many instructions on each as the parse itself.
// While a json_arena_scope lives, the JSON library takes its blocks from one
// fixed arena instead, each in a few instructions; a freed arena block stays
// used (the process ends soon), and once the arena is full malloc serves
// again. Only the readers open a scope: they hand out no block for a caller
// to free() (a text from json_dumps does go to free(), so a dump never runs
// in a scope).
#ifndef ZEZEZ_CORE_JSON_ARENA_H
#define ZEZEZ_CORE_JSON_ARENA_H

// Makes the JSON library allocate through the arena's functions; the handler
// calls it once, before any other JSON call. Without it (the tests, the
// sanitizer builds, where the arena would hide a use after free) the scopes
// change nothing.
void json_arena_install();

struct json_arena_scope {
    json_arena_scope();
    ~json_arena_scope();
    json_arena_scope(const json_arena_scope &) = delete;
    json_arena_scope &operator=(const json_arena_scope &) = delete;
};

#endif
