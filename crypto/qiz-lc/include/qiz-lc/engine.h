// Engine method getters. No engine is ever created in the program; the getters
// exist because key objects consult them when they are created.
#ifndef QIZ_LC_ENGINE_H
#define QIZ_LC_ENGINE_H

#include <qiz-lc/base.h>

QIZ_LC_BEGIN_DECLS

// Null for a null engine.
RSA_METHOD *ENGINE_get_RSA_method(const ENGINE *engine) QIZ_LC_SYMBOL(ENGINE_get_RSA_method);
EC_KEY_METHOD *ENGINE_get_EC(const ENGINE *engine) QIZ_LC_SYMBOL(ENGINE_get_EC);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_ENGINE_H
