/*
 * Backs AutoResetEvent with an unnamed Win32 event. Impl holds its Win32Handle, which keeps
 * windows.h out of the header and closes the handle with the object.
 */
#include <windows.h>

#include "platform/auto_reset_event.h"
#include "platform/resource_exception.h"
#include "platform/win32_handle.h"

struct AutoResetEvent::Impl {
    Win32Handle event;
};

AutoResetEvent::AutoResetEvent() : impl(std::make_unique<Impl>()) {
    // FALSE, FALSE: the event resets itself after waking one waiter, and it starts unsignaled.
    impl->event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!impl->event.valid()) {
        throw ResourceException("CreateEventW failed");
    }
}

AutoResetEvent::~AutoResetEvent() = default;

void AutoResetEvent::Set() {
    SetEvent(impl->event.get());
}

void AutoResetEvent::Wait() {
    WaitForSingleObject(impl->event.get(), INFINITE);
}
