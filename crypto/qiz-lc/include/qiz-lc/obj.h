// The built-in object registry: numeric identifiers (NIDs) from ASN.1 object
// identifiers and from short or long names. Every lookup gives NID_undef (0)
// when nothing matches.
#ifndef QIZ_LC_OBJ_H
#define QIZ_LC_OBJ_H

#include <qiz-lc/base.h>
#include <qiz-lc/nid.h>

QIZ_LC_BEGIN_DECLS

typedef struct asn1_object_st ASN1_OBJECT;

// The object's own NID when it carries one, else the NID of its OID; 0 for
// null.
int OBJ_obj2nid(const ASN1_OBJECT *obj) QIZ_LC_SYMBOL(OBJ_obj2nid);
// The NID whose OID has the remaining bytes of cbs as its DER content octets.
int OBJ_cbs2nid(const CBS *cbs) QIZ_LC_SYMBOL(OBJ_cbs2nid);
// Exact, case-sensitive matches of a NUL-terminated name.
int OBJ_sn2nid(const char *short_name) QIZ_LC_SYMBOL(OBJ_sn2nid);
int OBJ_ln2nid(const char *long_name) QIZ_LC_SYMBOL(OBJ_ln2nid);

QIZ_LC_END_DECLS

#endif  // QIZ_LC_OBJ_H
