// The scheduled-task commands and the heartbeat trigger.

import { invokeEnvelope } from '../invoke';
import type { PendingReply } from '../types/command';
import type {
  CreateScheduledTaskRequest,
  RunTaskNowResult,
  ScheduledTask,
  UpdateScheduledTaskRequest,
} from '../types/scheduler';

/** Newest `updated_at` first. */
export function listScheduledTasks(): PendingReply<ScheduledTask[]> {
  return invokeEnvelope('list_scheduled_tasks_cmd', {});
}

export function createScheduledTask(req: CreateScheduledTaskRequest): PendingReply<ScheduledTask> {
  return invokeEnvelope('create_scheduled_task_cmd', { req });
}

export function updateScheduledTask(req: UpdateScheduledTaskRequest): PendingReply<ScheduledTask> {
  return invokeEnvelope('update_scheduled_task_cmd', { req });
}

export function deleteScheduledTask(taskId: string): PendingReply<null> {
  return invokeEnvelope('delete_scheduled_task_cmd', { taskId });
}

/** A one-line command such as "/cron 0 9 * * 1 | 写周报". */
export function createScheduledTaskFromText(text: string): PendingReply<ScheduledTask> {
  return invokeEnvelope('create_scheduled_task_from_text_cmd', { text });
}

/** Runs one attempt now and answers when it is over. */
export function runScheduledTaskNow(taskId: string): PendingReply<RunTaskNowResult> {
  return invokeEnvelope('run_scheduled_task_now_cmd', { taskId });
}

/** Starts one heartbeat of the role at once; answers before it runs. */
export function triggerHeartbeat(characterId: string): PendingReply<null> {
  return invokeEnvelope('trigger_heartbeat_cmd', { characterId });
}
