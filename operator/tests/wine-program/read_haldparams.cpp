// read-haldparams: prints the height in a shared height block, as another
// program on the same Windows computer would read it: it opens the named
// file mapping read-only and reads the one little-endian float.
//
//   read-haldparams [NAME]          NAME defaults to HaldParams
//
// Prints the millimetres with micrometre resolution and exits 0, or names
// what failed and exits 1 (no such block: 2).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  const std::string name = argc > 1 ? argv[1] : "HaldParams";
  HANDLE mapping = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
  if (!mapping) {
    const DWORD error = GetLastError();
    std::fprintf(stderr, "read-haldparams: cannot open %s (error %lu)\n", name.c_str(),
                 static_cast<unsigned long>(error));
    return error == ERROR_FILE_NOT_FOUND ? 2 : 1;
  }
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(float));
  if (!view) {
    std::fprintf(stderr, "read-haldparams: cannot map %s (error %lu)\n", name.c_str(),
                 static_cast<unsigned long>(GetLastError()));
    CloseHandle(mapping);
    return 1;
  }
  float height = 0;
  std::memcpy(&height, view, sizeof height);
  std::printf("%.3f\n", static_cast<double>(height));
  UnmapViewOfFile(view);
  CloseHandle(mapping);
  return 0;
}
