// The varnel_search daemon.
#include "daemon/daemon_main.h"

int main(int argc, char **argv, char **envp) {
    return daemon_main(argc, argv, envp);
}
