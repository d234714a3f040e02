/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_TAMSU_CLOUD_API_BASE?: string;
  readonly VITE_TAMSU_ENABLE_LOOPBACK_REALTIME?: string;
  readonly VITE_TAMSU_DEV_PROFILE?: string;
  readonly VITE_TAMSU_PRODUCTION_DEBUG_ACK?: string;
  readonly VITE_TAMSU_EDITION?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
