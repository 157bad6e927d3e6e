#include "config.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    setup_logging();
    config();
    QApplication app(argc, argv);
    return 0;
}
