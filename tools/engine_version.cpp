// Writes the Chromium version of the QtWebEngine this build links to the file named by its one
// argument, so that the page's compatibility check targets the engine that will show the page.
// Qt says it only at run time (qWebEngineChromiumVersion); no header or CMake file carries it.
#include <QtWebEngineCore/qtwebenginecoreglobal.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: engine_version OUTPUT\n");
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fprintf(out, "%s\n", qWebEngineChromiumVersion()) > 0;
  return std::fclose(out) == 0 && written ? 0 : 1;
}
