// The video message flow of the chat composer: "Record video", the review of
// the recording or of each chosen MP4 file in turn, sending and discarding.
import { useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { RowAttachment } from "../transcript/types";
import type { StoredAttachment } from "./preferences";
import { VideoRecorderPanel, VideoReviewDialog, type ReviewedVideo } from "./VideoMessage";
import type { CameraDeps } from "./videoMessage";
import { useWindowState } from "../window/windowState";
import "./video.css";

export interface VideoFlowDeps {
  camera: () => CameraDeps;
  // The file's bytes, for the review's player of a chosen file.
  read: (path: string) => Promise<Uint8Array>;
  discard: (path: string) => Promise<void>;
  send: (path: string, attachment: RowAttachment) => void;
  // A review opened (in a cloud chat the upload starts now) and one given up without sending.
  reviewOpened?: (path: string) => void;
  reviewAbandoned?: (path: string) => void;
  onError: (text: string) => void;
}

export const isMp4 = (item: Pick<StoredAttachment, "name" | "mimeType">) =>
  item.mimeType === "video/mp4" || /\.mp4$/i.test(item.name);

type Step = { kind: "record" } | { kind: "review"; video: ReviewedVideo } | null;

export function useVideoMessages(
  deps: VideoFlowDeps,
  enabled: boolean,
): { button: ReactNode; overlay: ReactNode; review: (items: StoredAttachment[]) => void } {
  const { composerVideos } = useWindowState().media.tables;
  const [step, setStep] = useState<Step>(null);
  const [queue, setQueue] = useState<StoredAttachment[]>([]);
  const depsRef = useRef(deps);
  depsRef.current = deps;

  // The next chosen MP4 file is reviewed once nothing else is.
  useEffect(() => {
    if (step || queue.length === 0) return;
    const [next, ...rest] = queue;
    setQueue(rest);
    void depsRef.current.read(next.path).then(
      (bytes) =>
        setStep({
          kind: "review",
          video: {
            name: next.name,
            path: next.path,
            sizeBytes: next.sizeBytes,
            url: URL.createObjectURL(new Blob([bytes as BlobPart], { type: "video/mp4" })),
            recorded: false,
          },
        }),
      () => depsRef.current.onError("This video could not be played. Choose another MP4 file."),
    );
  }, [step, queue]);

  // Each reviewed file is offered for its early upload once.
  const offered = useRef<string | null>(null);
  useEffect(() => {
    if (step?.kind !== "review" || offered.current === step.video.path) return;
    offered.current = step.video.path;
    depsRef.current.reviewOpened?.(step.video.path);
  }, [step]);
  const abandon = (video: ReviewedVideo) => {
    deps.reviewAbandoned?.(video.path);
    void deps.discard(video.path).catch(() => undefined);
  };

  const leaveReview = (video: ReviewedVideo) => {
    URL.revokeObjectURL(video.url);
    setStep(null);
  };
  const overlay =
    step?.kind === "record" ? (
      <VideoRecorderPanel
        camera={deps.camera}
        onClose={() => setStep(null)}
        onRecorded={(recorded) =>
          setStep({
            kind: "review",
            video: {
              name: recorded.name,
              path: recorded.path,
              sizeBytes: recorded.sizeBytes,
              url: URL.createObjectURL(recorded.blob),
              recorded: true,
            },
          })
        }
      />
    ) : step?.kind === "review" ? (
      <VideoReviewDialog
        video={step.video}
        onRetake={
          step.video.recorded
            ? () => {
                abandon(step.video);
                URL.revokeObjectURL(step.video.url);
                setStep({ kind: "record" });
              }
            : undefined
        }
        onCancel={() => {
          abandon(step.video);
          leaveReview(step.video);
        }}
        onSend={(posterUrl) => {
          const video = step.video;
          // The sent video's card plays and takes its poster from the review's copy.
          composerVideos.keep(video.path, video.url);
          deps.send(video.path, {
            kind: "file",
            name: video.name,
            localPath: video.path,
            mimeType: "video/mp4",
            formatLabel: "MP4",
            ...(video.sizeBytes ? { sizeBytes: video.sizeBytes } : {}),
            previewUrl: posterUrl,
          });
          setStep(null);
        }}
      />
    ) : null;
  // The same element while nothing it shows changed: the conversation page it goes into is not drawn again.
  const idle = step === null;
  const button = useMemo(
    () =>
      enabled ? (
        <button
          type="button"
          className="tamsu-record-video"
          aria-label="Record video"
          title="Record video"
          disabled={!idle}
          onClick={() => setStep({ kind: "record" })}
        >
          ▶
        </button>
      ) : null,
    [enabled, idle],
  );
  return { button, overlay, review: (items) => items.length && setQueue((list) => [...list, ...items]) };
}
