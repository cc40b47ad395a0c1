// Records of the shell's window calls, as the shell names them (physical pixels unless a call says
// otherwise).

export interface PhysicalPoint {
  x: number;
  y: number;
}

export interface PhysicalSize {
  width: number;
  height: number;
}

export interface Monitor {
  name: string | null;
  position: PhysicalPoint;
  size: PhysicalSize;
  scaleFactor: number;
}
