import { invoke } from './bridge';
import { listen } from './events';

// Page-side wrapper of the shell's updater, loaded on first use.

export interface DownloadProgress {
  chunkLength: number;
  contentLength: number | null;
}

export interface Update {
  rid: number;
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  /** Downloads the package and verifies its signature; progress arrives per chunk. */
  download(onProgress?: (p: DownloadProgress) => void): Promise<void>;
  install(): Promise<void>;
  downloadAndInstall(onProgress?: (p: DownloadProgress) => void): Promise<void>;
}

interface CheckReply {
  rid: number;
  version: string;
  currentVersion: string;
  date?: string | null;
  body?: string | null;
}

interface ProgressEvent {
  rid: number;
  chunkLength: number;
  contentLength?: number | null;
}

/** null when the channel has nothing newer than the running version. */
export async function check(): Promise<Update | null> {
  const reply = await invoke<CheckReply | null>('shell|updater_check');
  if (!reply) return null;
  const { rid } = reply;
  const download = async (onProgress?: (p: DownloadProgress) => void) => {
    const unlisten = onProgress
      ? await listen<ProgressEvent>('shell://updater-progress', (p) => {
          if (p && p.rid === rid) onProgress({ chunkLength: p.chunkLength, contentLength: p.contentLength ?? null });
        })
      : null;
    try {
      await invoke('shell|updater_download', { rid });
    } finally {
      unlisten?.();
    }
  };
  const install = async () => {
    await invoke('shell|updater_install', { rid });
  };
  return {
    rid,
    version: reply.version,
    currentVersion: reply.currentVersion,
    date: reply.date ?? null,
    body: reply.body ?? null,
    download,
    install,
    async downloadAndInstall(onProgress) {
      await download(onProgress);
      await install();
    },
  };
}
