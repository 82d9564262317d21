// Must not build: a screen's source includes the HTTP layer.
#include "platform/http/http_client.h"
