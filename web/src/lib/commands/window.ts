// The shell's own calls on the window the page runs in (desktop windows only; in a browser tab
// they fail and callers go on without them). Answered with the bare value, failures thrown.

import { invoke } from '../invoke';
import type { Monitor, PhysicalPoint, PhysicalSize } from '../types/window';

export type { Monitor, PhysicalPoint, PhysicalSize } from '../types/window';

export function outerPosition(): Promise<PhysicalPoint> {
  return invoke<PhysicalPoint>('plugin:window|outer_position');
}

export function setPosition(p: PhysicalPoint): Promise<null> {
  return invoke<null>('plugin:window|set_position', { value: { Physical: { x: Math.round(p.x), y: Math.round(p.y) } } });
}

export function setLogicalSize(s: PhysicalSize): Promise<null> {
  return invoke<null>('plugin:window|set_size', { value: { Logical: { width: s.width, height: s.height } } });
}

export function scaleFactor(): Promise<number> {
  return invoke<number>('plugin:window|scale_factor');
}

export function availableMonitors(): Promise<Monitor[]> {
  return invoke<Monitor[]>('plugin:window|available_monitors');
}

export function currentMonitor(): Promise<Monitor | null> {
  return invoke<Monitor | null>('plugin:window|current_monitor');
}

export function startDragging(): Promise<null> {
  return invoke<null>('plugin:window|start_dragging');
}

export function closeWindow(): Promise<null> {
  return invoke<null>('plugin:window|close');
}
