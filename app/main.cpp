// The velmora executable: private file modes first, then the command line.
#include <sys/stat.h>

#include "app/cli.h"

int main(int argc, char** argv) {
  // Archives, exports and caches are private to the user.
  umask(077);
  return velmora::app::run_cli(argc, argv);
}
