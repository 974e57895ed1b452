#ifndef PKT_SM_EXPORT_H
#define PKT_SM_EXPORT_H

/* Marks the two constructors, the only symbols libpkt_sm.so exports;
 * everything else is compiled with hidden visibility. */
#define PKT_SM_EXPORT __attribute__((visibility("default")))

#endif
