// The process entry: runs the server and turns a returned error into the
// line "error: " and its name, with exit status 1.
#include "server/startup.h"
#include "support/log.h"

int main(int argc, char** argv, char** envp) {
    mk::Status status = mk::serverMain(argc, argv, envp);
    if (!status) {
        mk::log::error(mk::errorName(status.error()));
        return 1;
    }
    return 0;
}
