// The avatar choices: the built-in default followed by the service's; choose,
// upload a picture (the square of it the user keeps) and delete.
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";
import { useAppSelector, useRuntime } from "../context";
import { avatarName, kAvatarSize, kAvatarTypes } from "../service/avatars";
import { croppedPicture, type CropChoice } from "../service/crop";
import { parts } from "../store";
import { kDefaultAvatarId } from "../store/parts";
import { storage } from "../storage";
import { ImageCropper } from "./ImageCropper";

export function AvatarPicker() {
  const { t } = useTranslation("studioShared");
  const runtime = useRuntime();
  const avatars = useAppSelector((s) => s.avatars);
  const clientId = useAppSelector((s) => s.config.clientKeys?.clientId);
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<string | null>(null);
  // The chosen picture while the user crops it.
  const [cropping, setCropping] = useState<File | null>(null);
  const a = parts.avatars.actions;
  useEffect(() => {
    runtime.api.avatars().then(
      ({ avatars: list }) => runtime.store.dispatch(a.loaded(list)),
      (error) => console.error("Fetch avatars", error),
    );
  }, [runtime, a]);

  const choose = (id: string, url: string | null) => {
    storage.setItem("selectedAvatarId", id);
    runtime.store.dispatch(a.selected(id));
    setFailure(null);
    if (clientId)
      runtime.invoker.invoke("set_client_avatar", { clientId, url }).catch(() => setFailure(t("avatarChooseFailed")));
  };
  const picked = (file: File | undefined) => {
    if (!file) return;
    setFailure(null);
    if (!(kAvatarTypes as readonly string[]).includes(file.type)) return setFailure(t("avatarWrongType"));
    setCropping(file);
  };
  const upload = async (file: File, choice: CropChoice) => {
    setCropping(null);
    setBusy(true);
    try {
      const form = new FormData();
      form.set("image", await croppedPicture(file, choice, kAvatarSize, kAvatarSize), "avatar.jpg");
      form.set("name", avatarName(file.name));
      const avatar = await runtime.api.createAvatar(form);
      runtime.store.dispatch(a.loaded([...runtime.store.getState().avatars.list, avatar]));
      choose(avatar.id, avatar.url);
    } catch (error) {
      console.error("Create avatar", error);
      setFailure(t("avatarUploadFailed"));
    } finally {
      setBusy(false);
    }
  };
  const remove = async (id: string) => {
    setFailure(null);
    try {
      await runtime.api.deleteAvatar(id);
      runtime.store.dispatch(a.loaded(runtime.store.getState().avatars.list.filter((avatar) => avatar.id !== id)));
      if (runtime.store.getState().avatars.selectedId === id) choose(kDefaultAvatarId, null);
    } catch (error) {
      console.error("Delete avatar", error);
      setFailure(t("avatarDeleteFailed"));
    }
  };
  return (
    <div className="avatars" data-testid="avatars">
      {[{ id: kDefaultAvatarId, name: t("defaultAvatar"), url: null as string | null }, ...avatars.list].map(
        (avatar) => (
          <span key={avatar.id} className="avatar-choice" data-testid="avatar">
            <button
              className={avatars.selectedId === avatar.id ? "avatar selected" : "avatar"}
              aria-pressed={avatars.selectedId === avatar.id}
              aria-label={avatar.name}
              onClick={() => choose(avatar.id, avatar.url)}
            >
              {avatar.url ? (
                <img src={avatar.url} alt="" width={32} height={32} />
              ) : (
                <span className="avatar-default" />
              )}
            </button>
            {avatar.id !== kDefaultAvatarId && (
              <button
                className="avatar-delete"
                aria-label={t("deleteAvatar", { name: avatar.name })}
                onClick={() => remove(avatar.id)}
              >
                ×
              </button>
            )}
          </span>
        ),
      )}
      <label className="avatar-upload">
        {t("uploadAvatar")}
        <input
          type="file"
          name="avatar"
          accept={kAvatarTypes.join(",")}
          disabled={busy}
          onChange={(e) => (picked(e.target.files?.[0]), (e.target.value = ""))}
        />
      </label>
      {cropping && (
        <ImageCropper
          picture={cropping}
          aspect={1}
          onCropped={(choice) => void upload(cropping, choice)}
          onCancel={() => setCropping(null)}
        />
      )}
      {failure && (
        <p role="alert" className="form-error">
          {failure}
        </p>
      )}
    </div>
  );
}
