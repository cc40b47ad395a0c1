// Records of the scheduled-task commands, named as the core names them.

export interface ScheduledTask {
  id: string;
  title: string;
  cron: string;
  prompt: string;
  mode: string;
  enabled: boolean;
  created_at: string;
  updated_at: string;
  last_triggered_at: string | null;
  /** "running", "success" or "error" */
  last_run_status: string | null;
  last_error: string | null;
  last_session_id: string | null;
  running_since: string | null;
}

export type CreateScheduledTaskRequest = Pick<ScheduledTask, 'cron' | 'prompt' | 'enabled'> &
  Partial<Pick<ScheduledTask, 'title'>> & { mode: 'chat' };

/** The task, and the fields it changes. */
export type UpdateScheduledTaskRequest = { id: string } & Partial<CreateScheduledTaskRequest>;

export interface RunTaskNowResult {
  task_id: string;
  success: boolean;
  session_id: string | null;
  error: string | null;
}
