// The unwinder that the programs carry (libgcc_eh, linked statically) finds a frame's unwind
// table with _dl_find_object, which the C library has only from glibc 2.35 on, so that one
// symbol would lift the whole program's need to 2.35. This definition comes first and answers
// through dl_iterate_phdr, which every glibc has: the same answer, found as unwinders found it
// before 2.35. Linked into the dynamic programs only; a static C library brings its own.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <link.h>
#include <stdint.h>
#include <string.h>

struct lookup {
  uintptr_t address;
  struct dl_find_object *result;
  int found;
};

static int visit(struct dl_phdr_info *info, size_t size, void *data) {
  struct lookup *lookup = data;
  const ElfW(Phdr) *eh_frame = NULL;
  uintptr_t start = UINTPTR_MAX, end = 0;
  int inside = 0;
  (void)size;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr) *header = &info->dlpi_phdr[i];
    if (header->p_type == PT_LOAD) {
      const uintptr_t from = info->dlpi_addr + header->p_vaddr;
      const uintptr_t to = from + header->p_memsz;
      if (lookup->address >= from && lookup->address < to) inside = 1;
      if (from < start) start = from;
      if (to > end) end = to;
    } else if (header->p_type == PT_GNU_EH_FRAME) {
      eh_frame = header;
    }
  }
  if (!inside) return 0;
  memset(lookup->result, 0, sizeof *lookup->result);
  lookup->result->dlfo_map_start = (void *)start;
  lookup->result->dlfo_map_end = (void *)end;
  lookup->result->dlfo_eh_frame = eh_frame != NULL ? (void *)(info->dlpi_addr + eh_frame->p_vaddr) : NULL;
  lookup->found = 1;
  return 1;
}

int _dl_find_object(void *address, struct dl_find_object *result) {
  struct lookup lookup = {(uintptr_t)address, result, 0};
  dl_iterate_phdr(visit, &lookup);
  return lookup.found ? 0 : -1;
}
