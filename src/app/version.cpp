// Product identity compiled into the program.
namespace app_info {
extern const char* const kVersion;
const char* const kVersion = TOVRANE_VERSION;
}  // namespace app_info
