// The engine's reading of upload.json: any text either starts the engine with what it
// configures or fails init, and the engine shuts down cleanly either way.
#include <cstdint>
#include <string>

#include "fuzz_engine_support.h"
#include "upload_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string data_dir = enginefuzz::scratch_dir("fuzz_engine_config-data");
    static const std::string config_dir = enginefuzz::scratch_dir("fuzz_engine_config-conf");
    if (!enginefuzz::write_file(config_dir + "/upload.json", data, size)) return 0;
    // A worker holder that runs nothing: init then leaves it alone, and no thread is started
    // and joined for every input.
    g_uploader.worker = std::make_unique<std::thread>();
    g_uploader.init(data_dir, config_dir, nullptr, nullptr);
    g_uploader.destroy();
    g_write_log = 0;
    return 0;
}
