#pragma once

#include <atomic>
#include <cstddef>

struct lua_State;

// One Lua 5.4 state for one script, used by one thread only, with two guards
// the script cannot switch off:
// - a memory cap: the state's allocator refuses to grow past the limit (Lua
//   then raises "not enough memory"), and from then on the state halts;
// - a halt: once halt() was called or `stop` is set, a count hook raises
//   haltSignal() every kHookInstructions instructions, and then on every
//   instruction of that coroutine, so a script that catches the error with
//   pcall is stopped at its next instruction outside the protected call.
// The standard libraries are open; debug.sethook is replaced (the hook is
// what makes Stop work) and so is os.exit (it would end the whole program).
class LuaState {
public:
    static constexpr int kHookInstructions = 1000;

    LuaState(std::size_t memoryLimit, const std::atomic<bool> *stop);
    ~LuaState();
    LuaState(const LuaState &) = delete;
    LuaState &operator=(const LuaState &) = delete;

    // Null when not even an empty state fitted.
    lua_State *get() const { return L_; }
    // From Lua, the object that owns the state (its extra space holds it).
    static LuaState *of(lua_State *L);

    // Stops the script at its next instruction (exit() and the memory cap).
    void halt() { halted_ = true; }
    bool halting() const { return halted_ || stop_->load(std::memory_order_relaxed); }
    bool memoryRefused() const { return memoryRefused_; }
    std::size_t memoryUsed() const { return used_; }
    std::size_t memoryLimit() const { return limit_; }

    // Raises the halt signal from a C function (never returns).
    [[noreturn]] static void raiseHalt(lua_State *L);
    // True when the value at `index` is the halt signal.
    static bool isHaltSignal(lua_State *L, int index);

private:
    static void *alloc(void *ud, void *ptr, std::size_t osize, std::size_t nsize);
    static void hook(lua_State *L, struct lua_Debug *ar);
    static int refuseSetHook(lua_State *L);

    lua_State *L_ = nullptr;
    std::size_t limit_;
    std::size_t used_ = 0;
    const std::atomic<bool> *stop_;
    bool halted_ = false;
    bool memoryRefused_ = false;
};
