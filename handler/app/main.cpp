#include <QApplication>
#include <cstdio>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    std::fprintf(stderr, "daskel-handler: no profile engine yet\n");
    return 0;
}
