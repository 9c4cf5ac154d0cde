// The velmora executable: private file modes first, then the command line.
#include <sys/stat.h>

#include "app/cli.h"

#ifdef VELMORA_HAS_DEMO
#include "app/demo.h"
#endif

int main(int argc, char** argv) {
  // Archives, exports and caches are private to the user.
  umask(077);
  velmora::app::CliExtras extras;
#ifdef VELMORA_HAS_DEMO
  extras.demo = [] { return velmora::app::run_demo(); };
#endif
  return velmora::app::run_cli(argc, argv, extras);
}
