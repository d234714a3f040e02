/* The interface as a C program sees it: each function called once and its
 * result handed back to the matching free function. */
#include <stddef.h>
#include <string.h>

#include "tamsu/native/native.h"

int tamsu_native_c_calls(void) {
  char* photos = tamsu_prepare_live_photos("{\"paths\":[],\"directory\":\"/\"}");
  int ok = photos != NULL && strcmp(photos, "{\"photos\":[]}") == 0;
  tamsu_free_live_photo_result(photos);
  char* preview = tamsu_fetch_link_preview("http://example.test/");
  ok = ok && preview == NULL;
  tamsu_free_link_preview_result(preview);
  tamsu_free_live_photo_result(NULL);
  tamsu_free_link_preview_result(NULL);
  return ok;
}
