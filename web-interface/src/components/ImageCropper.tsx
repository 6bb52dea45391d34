// Lets the user choose the part of a picture that is kept, in a fixed shape:
// the whole picture with the kept area marked, moved by dragging it or by the
// position sliders, made smaller with the zoom.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";
import { cropArea, kCentred, kMaxZoom, kMinZoom, type CropChoice } from "../service/crop";

const kPreviewWidth = 320;

export function ImageCropper({
  picture,
  aspect,
  onCropped,
  onCancel,
}: {
  picture: Blob;
  // Width over height of the kept area.
  aspect: number;
  onCropped: (choice: CropChoice) => void;
  onCancel: () => void;
}) {
  const { t } = useTranslation("studioShared");
  const canvas = useRef<HTMLCanvasElement>(null);
  const [bitmap, setBitmap] = useState<ImageBitmap | null>(null);
  const [choice, setChoice] = useState<CropChoice>(kCentred);
  const drag = useRef<{ pointerId: number; x: number; y: number; from: CropChoice } | null>(null);
  useEffect(() => {
    let open: ImageBitmap | null = null;
    let cancelled = false;
    createImageBitmap(picture).then(
      (made) => (cancelled ? made.close() : ((open = made), setBitmap(made))),
      (error) => console.error("Read the picture", error),
    );
    return () => ((cancelled = true), open?.close());
  }, [picture]);
  const scale = bitmap ? kPreviewWidth / bitmap.width : 1;
  useEffect(() => {
    const context = canvas.current?.getContext("2d");
    if (!bitmap || !context) return;
    const { width, height } = context.canvas;
    context.drawImage(bitmap, 0, 0, width, height);
    const { sx, sy, sw, sh } = cropArea(bitmap.width, bitmap.height, aspect, choice);
    // What is left out is dimmed.
    context.fillStyle = "rgba(0, 0, 0, 0.6)";
    context.beginPath();
    context.rect(0, 0, width, height);
    context.rect(sx * scale, sy * scale, sw * scale, sh * scale);
    context.fill("evenodd");
    context.strokeStyle = "white";
    context.strokeRect(sx * scale, sy * scale, sw * scale, sh * scale);
  }, [bitmap, choice, aspect, scale]);

  // Dragging moves the kept area with the pointer.
  const moved = (event: React.PointerEvent) => {
    const d = drag.current;
    if (!d || d.pointerId !== event.pointerId || !bitmap) return;
    const area = cropArea(bitmap.width, bitmap.height, aspect, d.from);
    const free = { x: (bitmap.width - area.sw) * scale, y: (bitmap.height - area.sh) * scale };
    setChoice({
      ...d.from,
      x: free.x > 0 ? Math.min(1, Math.max(0, d.from.x + (event.clientX - d.x) / free.x)) : d.from.x,
      y: free.y > 0 ? Math.min(1, Math.max(0, d.from.y + (event.clientY - d.y) / free.y)) : d.from.y,
    });
  };
  const slider = (key: keyof CropChoice, label: string, min: number, max: number) => (
    <label>
      {label}
      <input
        type="range"
        min={min}
        max={max}
        step={0.01}
        value={choice[key]}
        onChange={(e) => setChoice({ ...choice, [key]: Number(e.target.value) })}
      />
    </label>
  );
  return (
    <div className="cropper" role="group" aria-label={t("cropPicture")}>
      <canvas
        ref={canvas}
        data-testid="crop-preview"
        width={kPreviewWidth}
        height={bitmap ? Math.max(1, Math.round(bitmap.height * scale)) : 1}
        onPointerDown={(event) => {
          event.currentTarget.setPointerCapture(event.pointerId);
          drag.current = { pointerId: event.pointerId, x: event.clientX, y: event.clientY, from: choice };
        }}
        onPointerMove={moved}
        onPointerUp={() => (drag.current = null)}
        onPointerCancel={() => (drag.current = null)}
      />
      {slider("zoom", t("cropZoom"), kMinZoom, kMaxZoom)}
      {slider("x", t("cropHorizontal"), 0, 1)}
      {slider("y", t("cropVertical"), 0, 1)}
      <button type="button" disabled={!bitmap} onClick={() => onCropped(choice)}>
        {t("usePicture")}
      </button>
      <button type="button" onClick={onCancel}>
        {t("cancelCrop")}
      </button>
    </div>
  );
}
