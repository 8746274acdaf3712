/*
 * The state check every test program runs (testmain.cpp): process-wide
 * state that a test, or a test suite's set-up and tear-down, must leave as
 * it found it.  ctest runs each case in a process of its own; a developer
 * runs a whole program, where what one case leaves behind (a signal
 * handler, a time-out, the working directory, a descriptor, a child) is
 * what the next one starts with.  Whatever one leaves changed fails it,
 * naming what, and is put back where it can be, so that the next case
 * starts as ctest would start it.
 *
 * The process's own state is checked here: signal dispositions and mask,
 * working directory, environment, umask, resource limits, interval
 * timers, descriptors, child processes, threads; and the runtime's
 * settings (runtimestate.cpp).  Others can be added with addStateSetting
 * or addStateTaker before the first case.
 */
#ifndef TESTS_SUPPORT_STATECHECK_H
#define TESTS_SUPPORT_STATECHECK_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <type_traits>

/* One piece of process-wide state as it was when taken. */
class StateShot {
public:
    virtual ~StateShot() = default;
    /* How the state differs now from the shot; "" when it does not. */
    virtual std::string changes() const = 0;
    /* Puts it back as it was; false when it cannot be. */
    virtual bool restore() const = 0;
};

/* Takes the shots of each test, and of each test suite, from now on. */
void addStateTaker(std::function<std::unique_ptr<StateShot>()> take);

template <typename T>
std::string stateText(T v)
{
    if constexpr (std::is_pointer_v<T>)
        return v ? "set" : "none";
    else
        return std::to_string(v);
}

/* A setting with a getter and a setter, under the name what. */
template <typename T>
void addStateSetting(const char *what, T (*get)(void), void (*set)(T))
{
    struct Shot : StateShot {
        const char *what;
        T (*get)(void);
        void (*set)(T);
        T was;
        std::string changes() const override
        {
            const T now = get();
            return now == was ? std::string() : std::string(what) + " " + stateText(now) + ", was " + stateText(was);
        }
        bool restore() const override
        {
            set(was);
            return get() == was;
        }
    };
    addStateTaker([what, get, set] {
        auto s = std::make_unique<Shot>();
        s->what = what;
        s->get = get;
        s->set = set;
        s->was = get();
        return std::unique_ptr<StateShot>(std::move(s));
    });
}

/* A child that a test starts once for every case of the process after it
 * (the shared MariaDB server, started on first use): the check leaves it
 * be. */
void keepChildForTheProcess(pid_t pid);

/* Adds the runtime's settings to the check (runtimestate.cpp). */
void addRuntimeSettings(void);

/* Adds the process's own state to the check and the check to GoogleTest's
 * listeners; called once, after InitGoogleTest. */
void installStateCheck(void);

#endif
