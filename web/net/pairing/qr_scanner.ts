// The camera QR scanner: frames from the camera go through jsQR until one holds a code.
// jsQR loads with the first scan, not with the page: it was a quarter of the script the page starts with.
type Decode = (typeof import('jsqr'))['default'];

export interface QrScanner {
  video: HTMLVideoElement;
  stop: () => void;
}

// Starts the camera and the decoding loop. Throws at once when this browser cannot scan at all;
// a camera that is refused or missing is reported later through onError. The first decoded text
// stops the scanner and goes to onResult.
export function startQrScanner(onResult: (text: string) => void, onError: (error: unknown) => void): QrScanner {
  const media = navigator.mediaDevices;
  if (!media || typeof media.getUserMedia !== 'function') throw new Error('no camera access in this browser');
  const canvas = document.createElement('canvas');
  const context = canvas.getContext('2d', { willReadFrequently: true });
  if (!context) throw new Error('no 2D canvas');

  const video = document.createElement('video');
  video.setAttribute('playsinline', '');
  video.playsInline = true;
  video.muted = true;
  video.style.maxWidth = '360px';
  video.style.background = '#000';

  let active = true;
  let frame = 0;
  let stream: MediaStream | undefined;
  let decode: Decode | undefined;
  // Loads while the camera is being granted; a failure reaches onError through the camera's chain.
  const decoderLoading = import('jsqr').then((module) => module.default);
  decoderLoading.catch(() => {});

  const stop = (): void => {
    active = false;
    cancelAnimationFrame(frame);
    stream?.getTracks().forEach((track) => track.stop());
    stream = undefined;
    video.srcObject = null;
  };

  const scanFrame = (): void => {
    if (!active) return;
    const { videoWidth: width, videoHeight: height } = video;
    if (decode && video.readyState >= HTMLMediaElement.HAVE_ENOUGH_DATA && width > 0 && height > 0) {
      canvas.width = width;
      canvas.height = height;
      context.drawImage(video, 0, 0, width, height);
      const pixels = context.getImageData(0, 0, width, height);
      const found = decode(pixels.data, width, height, { inversionAttempts: 'dontInvert' });
      if (found && found.data !== '') {
        stop();
        onResult(found.data);
        return;
      }
    }
    frame = requestAnimationFrame(scanFrame);
  };

  media
    .getUserMedia({ video: { facingMode: 'environment', width: { ideal: 640 }, height: { ideal: 480 } }, audio: false })
    .then(async (obtained) => {
      // Stopped while the camera was being granted: release it at once.
      if (!active) {
        obtained.getTracks().forEach((track) => track.stop());
        return;
      }
      stream = obtained;
      video.srcObject = obtained;
      decode = await decoderLoading;
      if (!active) return;  // stopped meanwhile: stop() has released the camera
      await video.play();
      if (active) frame = requestAnimationFrame(scanFrame);
    })
    .catch((error: unknown) => {
      if (!active) return;
      stop();
      onError(error);
    });

  return { video, stop };
}
