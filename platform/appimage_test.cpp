/*
 * Table tests for AppImage and hostEnv, each case feeding an explicit environment list so that the
 * process's own environment never enters the result.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace calvimere::platform {
namespace {

using Env = std::vector<std::string>;

// Setting the list makes Getenv and environmentOf read these entries only.
Options withEnv(Env env) {
  Options o;
  o.environment = std::move(env);
  return o;
}

TEST(AppImageTest, ImageOnlyWithAnImageFolder) {
  EXPECT_EQ(AppImage(withEnv({"APPIMAGE=/home/u/C.AppImage", "APPDIR=/tmp/.mount_x"})), "/home/u/C.AppImage");
  EXPECT_EQ(AppImage(withEnv({"APPIMAGE=/home/u/C.AppImage", "APPDIR="})), "");
  EXPECT_EQ(AppImage(withEnv({"APPIMAGE=/home/u/C.AppImage"})), "");
  EXPECT_EQ(AppImage(withEnv({"APPDIR=/tmp/.mount_x"})), "");
}

TEST(AppImageTest, HostEnvironment) {
  const Env image = {"APPDIR=/tmp/.mount_x", "APPIMAGE=/home/u/C.AppImage", "ARGV0=C.AppImage", "OWD=/home/u"};
  // Appends the case's entries after the four variables an AppImage run sets, so each case sees a
  // complete image environment plus what it tests.
  auto inImage = [&](Env extra) {
    Env env = image;
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  };
  struct Case {
    const char* name;
    Env env;
    std::optional<Env> want;
  };
  // The expectations trace hostEnv's rules: a bare "ODD" comes back as "ODD=" because its value is
  // taken as empty, the second CALVIMERE_HOST_LANG replaces the first, and a ':' piece that merely
  // contains the image folder is kept.
  const Case cases[] = {
      {"not an AppImage", {"APPDIR=", "APPIMAGE=/x", "CALVIMERE_HOST_PATH=/usr/bin"}, std::nullopt},
      {"no image file", {"APPDIR=/tmp/.mount_x", "HOME=/h"}, std::nullopt},
      {"the image's own variables go", image, Env{}},
      {"library path", inImage({"LD_LIBRARY_PATH=/tmp/.mount_x/usr/lib:/usr/lib"}), Env{"LD_LIBRARY_PATH=/usr/lib"}},
      {"search path loses its empty piece", inImage({"PATH=/tmp/.mount_x/usr/bin::/usr/bin"}), Env{"PATH=/usr/bin"}},
      {"only piece in the image", inImage({"PYTHONHOME=/tmp/.mount_x/usr"}), Env{}},
      {"piece not beginning with the image", inImage({"OPTS=--opt=/tmp/.mount_x/a"}), Env{"OPTS=--opt=/tmp/.mount_x/a"}},
      {"saved value replaces",
       inImage({"CALVIMERE_HOST_LD_LIBRARY_PATH=/opt/lib", "LD_LIBRARY_PATH=/tmp/.mount_x/usr/lib"}),
       Env{"LD_LIBRARY_PATH=/opt/lib"}},
      {"saved __unset__ removes", inImage({"GDK_PIXBUF_MODULE_FILE=/x", "CALVIMERE_HOST_GDK_PIXBUF_MODULE_FILE=__unset__"}),
       Env{}},
      {"later saved value wins",
       inImage({"CALVIMERE_HOST_LANG=a", "LANG=C", "CALVIMERE_HOST_LANG=b"}), Env{"LANG=b"}},
      {"saved value for an absent variable adds nothing", inImage({"CALVIMERE_HOST_XDG_DATA_DIRS=/usr/share", "A=1"}),
       Env{"A=1"}},
      {"saved value may contain '=' and be empty", inImage({"CALVIMERE_HOST_Q=a=b", "Q=x", "CALVIMERE_HOST_R=", "R=y"}),
       Env{"Q=a=b", "R="}},
      {"order and plain values kept", inImage({"Z=1", "HOME=/home/u", "A=/tmp/.mount_y"}),
       Env{"Z=1", "HOME=/home/u", "A=/tmp/.mount_y"}},
      {"entry without '='", inImage({"ODD", "B=2"}), Env{"ODD=", "B=2"}},
  };
  for (const Case& c : cases) {
    // want is an optional, so none (not an image) and an empty list (an image whose variables all
    // went) are told apart.
    EXPECT_EQ(hostEnv(withEnv(c.env)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace calvimere::platform
