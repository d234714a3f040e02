/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAMSU_CLOUD_API_BASE?: string;
  readonly VITE_TAMSU_ENABLE_LOOPBACK_REALTIME?: string;
  readonly VITE_TAMSU_DEV_PROFILE?: string;
  readonly VITE_TAMSU_PRODUCTION_DEBUG_ACK?: string;
  readonly VITE_TAMSU_EDITION?: string;
  readonly VITE_TAMSU_EMOJI_IMAGE_ORIGIN?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}

// The built emoji atlases by sheet name ("atlas-0" …), as addresses of the bundle.
declare module "virtual:tamsu-emoji-atlases" {
  const atlases: Record<string, string>;
  export default atlases;
}

// The build's sticker set: schema 2, its source, licence and entries.
declare module "virtual:tamsu-stickers" {
  const catalogue: {
    schema: number;
    source: string | null;
    sourceArchiveSha256: string | null;
    license: string;
    emoji: Array<{ id: string; file: string; animated: boolean; sizeBytes: number; sha256: string }>;
  };
  export default catalogue;
}
