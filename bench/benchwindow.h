#pragma once

// A port window on COM1 of the current port map, shown as the program shows
// one; a benchmark that cannot open its port has nothing to measure.

#include "benchutil.h"
#include "portwin/portwindow.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace bench {

inline MDIChild1 *openWindow(StubHost &host) {
    auto *w = new MDIChild1(&host);
    if (!w->OpenPort(1)) {
        std::fprintf(stderr, "OpenPort failed: %s\n", qPrintable(w->openError().message));
        std::exit(2);
    }
    w->resize(w->sizeHint());
    w->show();
    QCoreApplication::processEvents();
    return w;
}

} // namespace bench
