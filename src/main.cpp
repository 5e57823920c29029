#include "launcher/launcher.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    const int status = zel::runMain(zel::platform::arguments(argc, argv));
    zel::platform::exitProcess(status);
}
