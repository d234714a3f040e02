/* The native module's C interface. Every argument is a NUL-terminated UTF-8
 * text the callee only reads during the call; every result is a newly
 * allocated NUL-terminated JSON text (or null) that only the matching free
 * function may release. */
#ifndef TAMSU_NATIVE_NATIVE_H
#define TAMSU_NATIVE_NATIVE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Pairs still photos with their movies. `request` is {"paths":[...],
 * "directory":"..."}; the result is {"photos":[...]} or {"error":"..."}, null
 * only when not even the error document can be made. */
char* tamsu_prepare_live_photos(const char* request);
void tamsu_free_live_photo_result(char* result);

/* Title and preview image of an https page from the platform's link-metadata
 * service, as {"title":...,"imageDataUrl":...}; null when there is nothing,
 * on the main thread, or for a text that is no https URL. */
char* tamsu_fetch_link_preview(const char* url);
void tamsu_free_link_preview_result(char* result);

#ifdef __cplusplus
}
#endif

#endif
