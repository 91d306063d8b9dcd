#include "script/luastate.h"

#include <lua.hpp>

#include <cstdlib>
#include <cstring>

namespace {
// Its address is the halt signal: a light userdata no script can make.
const char kHaltSignal = 0;
} // namespace

LuaState::LuaState(std::size_t memoryLimit, const std::atomic<bool> *stop)
    : limit_(memoryLimit), stop_(stop) {
    L_ = lua_newstate(&LuaState::alloc, this);
    if (!L_)
        return;
    LuaState *self = this;
    std::memcpy(lua_getextraspace(L_), &self, sizeof self); // coroutines copy it
    luaL_openlibs(L_);
    lua_sethook(L_, &LuaState::hook, LUA_MASKCOUNT, kHookInstructions);
    // The script must not take the hook away.
    if (lua_getglobal(L_, "debug") == LUA_TTABLE) {
        lua_pushcfunction(L_, &LuaState::refuseSetHook);
        lua_setfield(L_, -2, "sethook");
    }
    lua_pop(L_, 1);
}

LuaState::~LuaState() {
    if (L_)
        lua_close(L_);
}

LuaState *LuaState::of(lua_State *L) {
    LuaState *self = nullptr;
    std::memcpy(&self, lua_getextraspace(L), sizeof self);
    return self;
}

void *LuaState::alloc(void *ud, void *ptr, std::size_t osize, std::size_t nsize) {
    auto *self = static_cast<LuaState *>(ud);
    const std::size_t old = ptr ? osize : 0; // without ptr, osize names a type
    if (nsize == 0) {
        std::free(ptr);
        self->used_ -= old;
        return nullptr;
    }
    if (nsize > old && nsize - old > self->limit_ - self->used_) {
        self->memoryRefused_ = true;
        self->halted_ = true;
        return nullptr;
    }
    void *p = std::realloc(ptr, nsize);
    if (!p)
        return nullptr;
    self->used_ = self->used_ - old + nsize;
    return p;
}

void LuaState::hook(lua_State *L, lua_Debug *) {
    if (of(L)->halting())
        raiseHalt(L);
}

void LuaState::raiseHalt(lua_State *L) {
    // From now on every instruction of this coroutine checks: a pcall that
    // caught the signal gets no further than its next instruction.
    lua_sethook(L, &LuaState::hook, LUA_MASKCOUNT, 1);
    lua_pushlightuserdata(L, const_cast<char *>(&kHaltSignal));
    lua_error(L);
    std::abort(); // lua_error does not return
}

bool LuaState::isHaltSignal(lua_State *L, int index) {
    return lua_islightuserdata(L, index) && lua_touserdata(L, index) == &kHaltSignal;
}

int LuaState::refuseSetHook(lua_State *L) {
    return luaL_error(L, "debug.sethook is not available to scripts here (Stop needs the hook)");
}
