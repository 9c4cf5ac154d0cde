// The velmora executable: private file modes first, then the command line.
#include <sys/stat.h>

#include "app/cli.h"
#include "media/image_check.h"

#ifdef VELMORA_HAS_DEMO
#include "app/demo.h"
#endif

int main(int argc, char** argv) {
  // Archives, exports and caches are private to the user.
  umask(077);
  // Before any thread: libvips' start would otherwise set an environment variable on whichever
  // thread first checks a picture, while others read the environment.
  velmora::media::settle_vips_environment();
  velmora::app::CliExtras extras;
#ifdef VELMORA_HAS_DEMO
  extras.demo = [] { return velmora::app::run_demo(); };
#endif
  return velmora::app::run_cli(argc, argv, extras);
}
