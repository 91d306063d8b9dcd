#pragma once
// Port/Open as a test waits for it: a busy tty's refusal comes from the event
// loop once the look for its holder ends, so wait for that answer.
#include "serial/serialcomm.h"
#include "tests/support/outcomes.h"

#include <QSignalSpy>

namespace testport {

inline bool openAnswered(SerialComm &c, SerialError *err = nullptr) {
    if (!noted(c.setPortOpen(true), err))
        return false;
    if (c.answerPending()) {
        QSignalSpy answered(&c, &SerialComm::answered);
        if (!answered.wait(30000))
            return false;
        if (err)
            *err = c.lastError();
    }
    return c.PortOpen();
}

} // namespace testport
