// Placeholder until the chunked upload protocol lands: every attempt fails and is retried.
#include "upload_file.h"

int uploader::upload_file(resume_record* /*record*/) {
    return -1;
}
