/*
 * Installs the platform's hooks first, then ends the process with runMain's status.
 */
#include "launcher/launcher.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    zel::platform::installCoreHooks();
    const int status = zel::runMain(zel::platform::arguments(argc, argv));
    zel::platform::exitProcess(status);
}
