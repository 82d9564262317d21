// Builds: a service's source with the client library and Qt's core modules.
#include "app/services/supabase_service.h"
#include "platform/backend/supabase_client.h"
#include "platform/http/http_client.h"

#include <QImage>
#include <QObject>
