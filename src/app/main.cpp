// quorelcfg start-up.
#include <QApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::puts("quorelcfg: the windows are not built yet; only the protocol core and its tests exist.");
    return 0;
}
