// Must not build: a screen's source includes the client library.
#include "platform/backend/auth.h"
