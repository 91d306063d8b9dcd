#pragma once

#include <QtGlobal>

// How Repeat keeps pace with the port. It hands the line new text only while
// the output queue holds less than about a tenth of a second of line time, so
// the Transmit echo never runs far ahead of what really leaves the port, and
// between sends it sleeps instead of ticking against a full line.
class RepeatPace {
public:
    enum class Action {
        Send,         // hand the text to the port now
        WaitForDrain, // our own queue holds bytes: the port says when it ran empty
        WakeAfter     // only the driver holds bytes: look again after wakeMs
    };
    struct Step {
        Action action = Action::Send;
        int wakeMs = 0;
    };

    RepeatPace() = default; // the rate not read yet
    // The port's rate; 0 when it could not be read (9600 is assumed).
    explicit RepeatPace(quint32 baud);
    bool isKnown() const { return lowWater_ > 0; }
    qsizetype lowWater() const { return lowWater_; }

    // backlogEmpty: no sent text still waits to enter the output queue.
    // queued: bytes the port accepted and the line has not sent (the driver's
    // included); held: the part of them the serial component still holds.
    Step next(bool backlogEmpty, qsizetype queued, qsizetype held, qsizetype textLength) const;

private:
    quint32 baud_ = 0;
    qsizetype lowWater_ = 0;
};

// Repeat sends again only when the port's output queue has room for the text:
// the queue is empty, or queued + textLength stays within lowWater. So what the
// Transmit box echoes is what really leaves the port, and memory stays bounded.
bool repeatMaySend(qsizetype queued, qsizetype textLength, qsizetype lowWater);
